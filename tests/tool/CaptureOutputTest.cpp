// Checks what certis-capture wrote in a run against the simulated reader:
// the number of files, their size, and that they are valid greyscale PNGs
// at 500 ppi. The run is a separate test; CERTIS_CAPTURE_DIR names its folder
// and CERTIS_CAPTURE_COUNT how many images it took.
#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

std::string directory() {
    const char* value = getenv("CERTIS_CAPTURE_DIR");
    return value != nullptr ? value : "capture-test";
}

// Read again by each test, so both hold the run to the same number; without the variable it is 3.
int expectedCount() {
    const char* value = getenv("CERTIS_CAPTURE_COUNT");
    return value != nullptr ? atoi(value) : 3;
}

// Appends to bytes, and returns false only if the file cannot be opened, which the tests also use
// to show that a file is absent. An empty file gives true and adds nothing.
bool readFile(const std::string& path, std::vector<unsigned char>& bytes) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    unsigned char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0)
        bytes.insert(bytes.end(), block, block + n);
    fclose(file);
    return true;
}

std::string imagePath(int number) {
    char name[32];
    // Pads to three digits, so 7 gives /finger-007.png and 1000 would give /finger-1000.png.
    snprintf(name, sizeof name, "/finger-%03d.png", number);
    return directory() + name;
}

// The pixels-per-metre values of the pHYs chunk, or 0 if there is none.
unsigned long pixelsPerMetre(const std::vector<unsigned char>& png) {
    // Chunks start after the 8-byte signature. Each has a 4-byte length, a 4-byte type, the data
    // and a 4-byte CRC, so an IHDR of 13 data bytes at 8 puts the next chunk at 8 + 12 + 13 = 33.
    for (size_t at = 8; at + 12 <= png.size();) {
        const unsigned long length =
            (png[at] << 24u) | (png[at + 1] << 16u) | (png[at + 2] << 8u) | png[at + 3];
        // Unit 1 means the density is per metre; with another unit the number could not be
        // compared. The bytes 00 00 4C E5 give 19685, which is 500 / 0.0254 rounded.
        if (memcmp(&png[at + 4], "pHYs", 4) == 0 && length == 9 && png[at + 16] == 1)
            return (png[at + 8] << 24u) | (png[at + 9] << 16u) | (png[at + 10] << 8u) |
                   png[at + 11];
        at += 12 + length;
    }
    return 0;
}

TEST(CaptureOutput, EveryImageIsAGreyscalePngAt500Ppi) {
    const int count = expectedCount();
    for (int number = 1; number <= count; ++number) {
        SCOPED_TRACE(imagePath(number));
        std::vector<unsigned char> png;
        ASSERT_TRUE(readFile(imagePath(number), png));
        EXPECT_GT(png.size(), 10000u);
        int width = 0, height = 0, channels = 0;
        // The final 0 keeps the file's own channels, with no conversion.
        unsigned char* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()),
                                                      &width, &height, &channels, 0);
        // Stops here on failure, when there are no pixels to free.
        ASSERT_NE(pixels, nullptr) << stbi_failure_reason();
        EXPECT_EQ(width, CAP_IMAGE_WIDTH);
        EXPECT_EQ(height, CAP_IMAGE_HEIGHT);
        EXPECT_EQ(channels, 1);
        stbi_image_free(pixels);
        // 500 ppi in pixels per metre, as PNG keeps it.
        EXPECT_EQ(pixelsPerMetre(png),
                  static_cast<unsigned long>(CAP_IMAGE_RESOLUTION / 0.0254 + 0.5));
    }
    std::vector<unsigned char> extra;
    // With a count of 3, finger-004.png must not exist.
    EXPECT_FALSE(readFile(imagePath(count + 1), extra)) << "more images than asked for";
    EXPECT_FALSE(readFile(imagePath(1) + ".part", extra)) << "a temporary file was left";
}

TEST(CaptureOutput, ContactSheetHoldsEveryImage) {
    std::vector<unsigned char> png;
    ASSERT_TRUE(readFile(directory() + "/contact-sheet.png", png));
    int width = 0, height = 0, channels = 0;
    // Reads the header alone, without decoding the pixels.
    ASSERT_TRUE(stbi_info_from_memory(png.data(), static_cast<int>(png.size()), &width, &height,
                                      &channels));
    // A minimum, which leaves room for margins: three images need at least three image widths.
    EXPECT_GE(width, CAP_IMAGE_WIDTH * expectedCount());
    EXPECT_GE(height, CAP_IMAGE_HEIGHT);
    EXPECT_EQ(channels, 1);
}

} // namespace
