#include "tools/common/ModuleFile.h"

#include "osutil/Files.h"
#include "tools/common/ModuleBytes.h"

#include <stdio.h>

using modulefile::Bytes;
using modulefile::maxFileBytes;

ModuleFile parseModuleFile(const std::vector<unsigned char>& data) {
    ModuleFile file;
    file.format = FileFormat::Unknown;
    file.size = data.size();
    const Bytes bytes(data);
    if (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') {
        modulefile::parsePe(bytes, file);
    } else if (data.size() >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' &&
               data[3] == 'F') {
        modulefile::parseElf(bytes, file);
    }
    return file;
}

ModuleFile readModuleFile(const std::string& path) {
    FILE* stream = osutil::openFile(path.c_str(), "rb");
    if (stream == nullptr)
        return ModuleFile();
    std::vector<unsigned char> data;
    unsigned char block[65536];
    size_t got = 0;
    // Past the limit the rest is left out: the headers come first.
    while (data.size() < maxFileBytes && (got = fread(block, 1, sizeof block, stream)) > 0)
        data.insert(data.end(), block, block + got);
    const bool failed = ferror(stream) != 0;
    const bool longer = !failed && data.size() >= maxFileBytes && fgetc(stream) != EOF;
    fclose(stream);
    if (failed)
        return ModuleFile();
    ModuleFile file = parseModuleFile(data);
    file.cut = file.cut || longer;
    // Past the limit, how long the file is was not read.
    if (longer)
        file.headerSize = 0;
    return file;
}

namespace {

// "24,576".
std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

} // namespace

std::string damageText(const ModuleFile& file) {
    const std::string has = "it has " + grouped(file.size) + " byte" + (file.size == 1 ? "" : "s");
    if (file.headersCut)
        return has + ", too few for the headers it begins with (it was cut short, or written over)";
    if (file.headerSize > file.size)
        return has + ", and its headers say " + grouped(file.headerSize) +
               " (it was cut short, or written over)";
    return "";
}

const char* architectureName(Architecture architecture) {
    switch (architecture) {
    case Architecture::X86:
        return "x86 (32-bit)";
    case Architecture::X64:
        return "x64 (64-bit)";
    case Architecture::Arm:
        return "ARM (32-bit)";
    case Architecture::Arm64:
        return "ARM64 (64-bit)";
    default:
        return "unknown";
    }
}

std::string machineText(const ModuleFile& file) {
    if (file.architecture != Architecture::Unknown)
        return architectureName(file.architecture);
    char text[32];
    snprintf(text, sizeof text, "machine 0x%x", static_cast<unsigned>(file.machine));
    return text;
}

std::string versionText(const ModuleFile& file) {
    char text[32];
    snprintf(text, sizeof text, "%u.%u.%u.%u", file.version[0], file.version[1], file.version[2],
             file.version[3]);
    return text;
}

Architecture buildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
    return Architecture::X64;
#elif defined(__i386__) || defined(_M_IX86)
    return Architecture::X86;
#elif defined(__aarch64__) || defined(_M_ARM64)
    return Architecture::Arm64;
#elif defined(__arm__) || defined(_M_ARM)
    return Architecture::Arm;
#else
    return Architecture::Unknown;
#endif
}

const char* packageName(Architecture architecture) {
    switch (architecture) {
    case Architecture::X86:
        return "win32";
    case Architecture::X64:
        return "win64";
    default:
        return "";
    }
}

uint16_t peMachine(Architecture architecture) {
    switch (architecture) {
    case Architecture::X86:
        return 0x14c;
    case Architecture::X64:
        return 0x8664;
    case Architecture::Arm:
        return 0x1c4;
    case Architecture::Arm64:
        return 0xaa64;
    default:
        return 0;
    }
}

uint16_t elfMachine(Architecture architecture) {
    switch (architecture) {
    case Architecture::X86:
        return 3;
    case Architecture::X64:
        return 62;
    case Architecture::Arm:
        return 40;
    case Architecture::Arm64:
        return 183;
    default:
        return 0;
    }
}
