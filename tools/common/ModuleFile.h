// What certis-capture --check reads from a library's file without loading
// it: the format and machine, the names it exports, the DLLs it imports and
// its file version. Reads Windows DLLs (PE) and ELF shared objects; every
// read is bounds-checked, so a damaged or truncated file only yields less,
// and capped (moduleFileLimits), so that a crafted one costs no more than a
// large real one.
#ifndef CERTIS_TOOLS_COMMON_MODULEFILE_H
#define CERTIS_TOOLS_COMMON_MODULEFILE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum class FileFormat { Unreadable, Unknown, Pe, Elf };

// What is read of a file at most: its first bytes, its first sections, the
// export names (and their bytes in all) and the imported DLLs, and each
// name's length. Far above any real library's: the largest have some tens
// of sections, tens of thousands of exports and a hundred imports.
struct ModuleFileLimits {
    size_t fileBytes;
    uint32_t sections;
    uint32_t names;
    uint32_t imports;
    size_t nameLength;
    size_t nameBytes;
};
constexpr ModuleFileLimits moduleFileLimits = {256u << 20, 1024, 65536, 1024, 4096, 8u << 20};
enum class Architecture { Unknown, X86, X64, Arm, Arm64 };

struct ModuleFile {
    FileFormat format = FileFormat::Unreadable;
    // The raw machine code (the COFF header's Machine, or the ELF e_machine)
    // and what it names.
    uint32_t machine = 0;
    Architecture architecture = Architecture::Unknown;
    // A PE file that is a DLL rather than a program (IMAGE_FILE_DLL).
    bool peLibrary = false;
    // Whether the export names could be read; a file without an export
    // table has read none.
    bool exportsRead = false;
    std::vector<std::string> exports;
    // The DLLs a PE file imports, by name as written in its import table.
    std::vector<std::string> imports;
    // Whether a limit left some of it unread.
    bool cut = false;
    // The bytes the file has, and the bytes its headers say it has (the end
    // of its headers, of its last section's data and of a signature); 0
    // where they say nothing. A file shorter than that was cut short or
    // written over; so is one that starts as a PE or ELF file but ends
    // before its own headers do (`headersCut`).
    uint64_t size = 0;
    uint64_t headerSize = 0;
    bool headersCut = false;
    // The file version from a PE file's version resource.
    bool hasVersion = false;
    uint16_t version[4] = {0, 0, 0, 0};
};

// Reads and parses the file at `path` (at most 256 MiB of it).
ModuleFile readModuleFile(const std::string& path);

// Parses a file's bytes.
ModuleFile parseModuleFile(const std::vector<unsigned char>& bytes);

// "x86 (32-bit)", "x64 (64-bit)" and so on; "unknown" for Unknown.
const char* architectureName(Architecture architecture);

// The file's machine as text: its architecture's name, or the raw code.
std::string machineText(const ModuleFile& file);

// "1.2.3.4".
std::string versionText(const ModuleFile& file);

// What is wrong with a file that was cut short or written over: "it has
// 4,096 bytes, and its headers say 24,576 (...)"; empty for a whole one.
std::string damageText(const ModuleFile& file);

// The architecture this program was built for.
Architecture buildArchitecture();

// The release package for hosts of that architecture: "win32" or "win64";
// empty for one that has none.
const char* packageName(Architecture architecture);

// The PE and ELF machine codes of an architecture (0 for Unknown).
uint16_t peMachine(Architecture architecture);
uint16_t elfMachine(Architecture architecture);

#endif
