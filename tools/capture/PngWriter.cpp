/*
 * Encodes grey pixels to a PNG in memory with stb, splices in a resolution chunk, and stores the
 * result through a ".part" file that takes the final name only after a complete write and close. A
 * failed encode or open returns before anything is written; a later failure removes the ".part"
 * file.
 */
#include "tools/capture/PngWriter.h"

#include "osutil/Files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

// Most significant byte first, as PNG wants: 19685 becomes 00 00 4C E5. The four bytes must
// already exist in `out`.
void putBigEndian(std::vector<unsigned char>& out, size_t at, unsigned value) {
    out[at] = static_cast<unsigned char>(value >> 24);
    out[at + 1] = static_cast<unsigned char>(value >> 16);
    out[at + 2] = static_cast<unsigned char>(value >> 8);
    out[at + 3] = static_cast<unsigned char>(value);
}

// stb writes no pHYs chunk; this inserts one right after IHDR (signature 8
// bytes, IHDR 25 bytes), where the format wants it: before the image data.
std::vector<unsigned char> withResolution(const unsigned char* png, int length, int ppi) {
    const size_t afterHeader = 8 + 25;
    std::vector<unsigned char> out(png, png + afterHeader);
    std::vector<unsigned char> chunk(4 + 4 + 9 + 4);
    // Dots per inch to dots per metre, rounded to nearest: 500 / 0.0254 is 19685.04, stored as
    // 19685.
    const unsigned perMetre = static_cast<unsigned>(ppi / 0.0254 + 0.5);
    putBigEndian(chunk, 0, 9);
    memcpy(&chunk[4], "pHYs", 4);
    putBigEndian(chunk, 8, perMetre);
    putBigEndian(chunk, 12, perMetre);
    chunk[16] = 1; // unit: metre
    // The CRC covers the type and the 9 data bytes but not the length, so it comes after they are
    // filled in.
    putBigEndian(chunk, 17, stbiw__crc32(&chunk[4], 4 + 9));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png + afterHeader, png + length);
    return out;
}

} // namespace

bool writeGreyPng(const std::string& path, const unsigned char* pixels, int width, int height,
                  int ppi) {
    int length = 0;
    unsigned char* png = stbi_write_png_to_mem(pixels, width, width, height, 1, &length);
    if (png == nullptr)
        return false;
    const std::vector<unsigned char> bytes = withResolution(png, length, ppi);
    free(png);

    const std::string temporary = path + ".part";
    FILE* file = osutil::openFile(temporary.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Closed even after a short write; buffered data may fail to reach the disk only here.
    const bool closed = fclose(file) == 0;
    if (!written || !closed || !osutil::replaceFile(temporary.c_str(), path.c_str())) {
        osutil::removeFile(temporary.c_str());
        return false;
    }
    return true;
}
