#include "tools/capture/ImageFiles.h"

#include "osutil/Files.h"
#include "tools/capture/PngWriter.h"
#include "tools/capture/Session.h"
#include "tools/common/PlatformNames.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace capturetool {

namespace {

const char* const imagePrefix = "finger-";
const char* const imageSuffix = ".png";

} // namespace

const char* const contactSheetName = "contact-sheet.png";

std::string inOut(const std::string& name) {
    std::string path = session.options.out;
    if (!path.empty() && path.back() != '/' && path.back() != osutil::pathSeparator[0])
        path += osutil::pathSeparator;
    return path + name;
}

std::string imageName(int number) {
    char name[32];
    snprintf(name, sizeof name, "%s%03d%s", imagePrefix, number, imageSuffix);
    return inOut(name);
}

int nextImageNumber(const std::string& folder) {
    std::vector<osutil::FolderEntry> entries;
    int highest = 0;
    if (!osutil::listFolder(folder, entries))
        return 1;
    const size_t prefix = strlen(imagePrefix), suffix = strlen(imageSuffix);
    for (const osutil::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (entry.folder || name.size() <= prefix + suffix ||
            !sameName(name.substr(0, prefix), imagePrefix) ||
            !sameName(name.substr(name.size() - suffix), imageSuffix))
            continue;
        const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int number = atoi(digits.c_str());
        highest = number > highest ? number : highest;
    }
    return highest + 1;
}

bool writeContactSheet(int count) {
    const int gap = 8;
    int width = 0, height = 0, resolution = 0;
    for (int i = 0; i < count; ++i) {
        width = session.taken[i].width > width ? session.taken[i].width : width;
        height = session.taken[i].height > height ? session.taken[i].height : height;
        resolution = session.taken[i].xResolution;
    }
    const int columns = count < 5 ? count : 5;
    const int rows = (count + columns - 1) / columns;
    const int sheetWidth = columns * width + (columns + 1) * gap;
    const int sheetHeight = rows * height + (rows + 1) * gap;
    std::vector<unsigned char> sheet(static_cast<size_t>(sheetWidth) * sheetHeight, 255);
    for (int i = 0; i < count; ++i) {
        const Taken& taken = session.taken[i];
        const int left = gap + (i % columns) * (width + gap);
        const int top = gap + (i / columns) * (height + gap);
        for (int y = 0; y < taken.height; ++y)
            memcpy(&sheet[static_cast<size_t>(top + y) * sheetWidth + left],
                   &session.images[i * slotBytes + static_cast<size_t>(y) * taken.width],
                   taken.width);
    }
    return writeGreyPng(inOut(contactSheetName), sheet.data(), sheetWidth, sheetHeight, resolution);
}

} // namespace capturetool
