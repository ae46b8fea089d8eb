#include "tools/capture/CheckCommon.h"

#include "osutil/Files.h"

#include <stdio.h>

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string inFolder(const std::string& folder, const std::string& name) {
    return folder + osutil::pathSeparator + name;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

std::string hex(uint32_t code) {
    char text[16];
    snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

std::string packageOf(Architecture architecture) {
    const std::string package = packageName(architecture);
    return package.empty() ? std::string("a build for ") + architectureName(architecture)
                           : "the " + package + " package";
}
