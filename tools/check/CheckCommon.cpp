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

std::string printable(const std::string& text) {
    std::string out;
    char escape[16];
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead >= 0x20 && lead < 0x7f) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The length and value of a well-formed UTF-8 sequence, if one starts
        // here (no overlong forms, no surrogates).
        size_t length = 0;
        uint32_t value = 0;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            value = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            value = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            value = lead & 0x07;
        }
        bool wellFormed = length > 0 && i + length <= text.size();
        for (size_t k = 1; wellFormed && k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            wellFormed = (next & 0xc0) == 0x80;
            value = value << 6 | (next & 0x3f);
        }
        wellFormed = wellFormed && !(length == 3 && value < 0x800) &&
                     !(length == 4 && (value < 0x10000 || value > 0x10ffff));
        // A lone surrogate, as a Windows name may hold (WTF-8), by its value.
        const bool surrogate = wellFormed && value >= 0xd800 && value <= 0xdfff;
        if (!wellFormed) {
            snprintf(escape, sizeof escape, "\\x%02X", lead);
            out += escape;
            ++i;
            continue;
        }
        // C1 controls, line and paragraph separators, and the marks that
        // reorder text on a terminal.
        const bool control = (value >= 0x80 && value <= 0x9f) || value == 0x2028 ||
                             value == 0x2029 || (value >= 0x200e && value <= 0x200f) ||
                             (value >= 0x202a && value <= 0x202e) ||
                             (value >= 0x2066 && value <= 0x2069) || value == 0xfeff;
        if (control || surrogate) {
            snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(value));
            out += escape;
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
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
