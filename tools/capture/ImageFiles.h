// The files certis-capture writes into the --out folder: the images,
// numbered after those already there, and the contact sheet.
#ifndef CERTIS_TOOLS_CAPTURE_IMAGEFILES_H
#define CERTIS_TOOLS_CAPTURE_IMAGEFILES_H

#include <string>

namespace capturetool {

extern const char* const contactSheetName;

// `name` in the --out folder.
std::string inOut(const std::string& name);

// The path of image `number`: "finger-001.png" in the --out folder.
std::string imageName(int number);

// The number after the highest "finger-NNN.png" in the folder.
int nextImageNumber(const std::string& folder);

// The saved images side by side, each in a cell as large as the largest, at
// the last one's resolution. `count`, the number saved, is at least one.
bool writeContactSheet(int count);

} // namespace capturetool

#endif
