#include "tools/check/CheckCommon.h"

#include "osutil/Files.h"

#include <stdio.h>

#include <map>

const ModuleFile& fileAt(const std::string& path) {
    // The check runs once in a process: what it read stays for its end.
    static std::map<std::string, ModuleFile> files;
    const auto known = files.find(path);
    if (known != files.end())
        return known->second;
    return files.emplace(path, readModuleFile(path)).first->second;
}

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

std::string listed(const std::vector<std::string>& items, const char* separator) {
    if (items.size() <= maxListed)
        return joined(items, separator);
    const std::vector<std::string> first(items.begin(), items.begin() + maxListed);
    return joined(first, separator) + separator + "... and " +
           std::to_string(items.size() - maxListed) + " more";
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
