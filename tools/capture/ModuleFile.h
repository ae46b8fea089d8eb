// What certis-capture --check reads from a library's file without loading
// it: the format and machine, the names it exports, the DLLs it imports and
// its file version. Reads Windows DLLs (PE) and ELF shared objects; every
// read is bounds-checked, so a damaged or truncated file only yields less.
#ifndef CERTIS_TOOLS_CAPTURE_MODULEFILE_H
#define CERTIS_TOOLS_CAPTURE_MODULEFILE_H

#include <stdint.h>

#include <string>
#include <vector>

enum class FileFormat { Unreadable, Unknown, Pe, Elf };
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

// The architecture this program was built for.
Architecture buildArchitecture();

// The release package for hosts of that architecture: "win32" or "win64";
// empty for one that has none.
const char* packageName(Architecture architecture);

// The PE and ELF machine codes of an architecture (0 for Unknown).
uint16_t peMachine(Architecture architecture);
uint16_t elfMachine(Architecture architecture);

#endif
