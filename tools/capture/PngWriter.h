// Greyscale PNG files with their resolution recorded.
#ifndef CERTIS_TOOLS_CAPTURE_PNGWRITER_H
#define CERTIS_TOOLS_CAPTURE_PNGWRITER_H

#include <string>

// Writes an 8-bit greyscale PNG with a pHYs chunk for `ppi`. Writes to a
// temporary file beside `path` and renames it, so that an interrupted run
// never leaves a half-written image. Returns false on any failure.
bool writeGreyPng(const std::string& path, const unsigned char* pixels, int width, int height,
                  int ppi);

#endif
