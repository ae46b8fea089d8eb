#include "tools/common/ModuleFile.h"

#include "osutil/Files.h"

#include <stdio.h>

#include <algorithm>

namespace {

// Limits against damaged and crafted files: no file, table or name is read
// past them, so that the work and what is told of a file stay small. Each is
// far above what a real library has.
const size_t maxFileBytes = moduleFileLimits.fileBytes;
const uint32_t maxSections = moduleFileLimits.sections;
const uint32_t maxNames = moduleFileLimits.names;
const uint32_t maxImports = moduleFileLimits.imports;
const size_t maxNameLength = moduleFileLimits.nameLength;
const size_t maxNameBytes = moduleFileLimits.nameBytes;

// Little-endian reads that fail instead of reading past the end.
class Bytes {
  public:
    explicit Bytes(const std::vector<unsigned char>& data) : data(data) {}

    size_t size() const { return data.size(); }
    bool has(uint64_t offset, uint64_t length) const {
        return offset <= data.size() && length <= data.size() - offset;
    }
    bool u8(uint64_t offset, uint32_t& value) const {
        if (!has(offset, 1))
            return false;
        value = data[offset];
        return true;
    }
    bool u16(uint64_t offset, uint32_t& value) const {
        if (!has(offset, 2))
            return false;
        value = data[offset] | data[offset + 1] << 8;
        return true;
    }
    bool u32(uint64_t offset, uint32_t& value) const {
        if (!has(offset, 4))
            return false;
        value = static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
                static_cast<uint32_t>(data[offset + 2]) << 16 |
                static_cast<uint32_t>(data[offset + 3]) << 24;
        return true;
    }
    bool u64(uint64_t offset, uint64_t& value) const {
        uint32_t low = 0, high = 0;
        if (!u32(offset, low) || !u32(offset + 4, high))
            return false;
        value = static_cast<uint64_t>(high) << 32 | low;
        return true;
    }
    // A NUL-terminated string that ends before `limit`.
    bool text(uint64_t offset, uint64_t limit, std::string& value) const {
        if (limit > data.size())
            limit = data.size();
        value.clear();
        for (uint64_t at = offset; at < limit && value.size() < maxNameLength; ++at) {
            if (data[at] == 0)
                return !value.empty();
            value += static_cast<char>(data[at]);
        }
        return false;
    }

  private:
    const std::vector<unsigned char>& data;
};

Architecture fromPe(uint32_t machine) {
    switch (machine) {
    case 0x14c:
        return Architecture::X86;
    case 0x8664:
        return Architecture::X64;
    case 0x1c4:
        return Architecture::Arm;
    case 0xaa64:
        return Architecture::Arm64;
    default:
        return Architecture::Unknown;
    }
}

Architecture fromElf(uint32_t machine) {
    switch (machine) {
    case 3:
        return Architecture::X86;
    case 62:
        return Architecture::X64;
    case 40:
        return Architecture::Arm;
    case 183:
        return Architecture::Arm64;
    default:
        return Architecture::Unknown;
    }
}

// --- PE ------------------------------------------------------------------

struct Section {
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

class PeImage {
  public:
    explicit PeImage(const Bytes& bytes) : bytes(bytes) {}

    bool parseHeaders(ModuleFile& file) {
        uint32_t peOffset = 0, signature = 0;
        if (!bytes.u32(0x3c, peOffset) || !bytes.u32(peOffset, signature) ||
            signature != 0x00004550) // "PE\0\0"
            return false;
        const uint64_t coff = static_cast<uint64_t>(peOffset) + 4;
        uint32_t machine = 0, sectionCount = 0, optionalSize = 0, characteristics = 0, magic = 0;
        if (!bytes.u16(coff, machine) || !bytes.u16(coff + 2, sectionCount) ||
            !bytes.u16(coff + 16, optionalSize) || !bytes.u16(coff + 18, characteristics))
            return false;
        file.format = FileFormat::Pe;
        file.machine = machine;
        file.peLibrary = (characteristics & 0x2000) != 0; // IMAGE_FILE_DLL
        file.architecture = fromPe(machine);

        const uint64_t optional = coff + 20;
        if (!bytes.u16(optional, magic))
            return true;
        uint64_t countAt = 0;
        if (magic == 0x10b) // PE32
            countAt = optional + 92;
        else if (magic == 0x20b) // PE32+
            countAt = optional + 108;
        else
            return true;
        if (!bytes.u32(countAt, directoryCount))
            return true;
        directories = countAt + 4;
        const uint64_t table = optional + optionalSize;
        if (sectionCount > maxSections) {
            file.cut = true;
            sectionCount = maxSections;
        }
        for (uint32_t i = 0; i < sectionCount; ++i) {
            const uint64_t at = table + 40ull * i;
            Section section;
            if (!bytes.u32(at + 8, section.virtualSize) ||
                !bytes.u32(at + 12, section.virtualAddress) ||
                !bytes.u32(at + 16, section.rawSize) || !bytes.u32(at + 20, section.rawOffset))
                break;
            sections.push_back(section);
        }
        // In the order of their addresses, for a lookup that does not grow
        // with their number.
        std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
            return a.virtualAddress < b.virtualAddress;
        });
        return true;
    }

    // The file offset of a relative virtual address, and how many bytes of
    // its section follow it in the file.
    bool offsetOf(uint32_t rva, uint64_t& offset, uint64_t& available) const {
        // The last section that starts at or below the address.
        auto after = std::upper_bound(sections.begin(), sections.end(), rva,
                                      [](uint32_t address, const Section& section) {
                                          return address < section.virtualAddress;
                                      });
        if (after == sections.begin())
            return false;
        const Section& section = *(after - 1);
        const uint32_t span =
            section.virtualSize > section.rawSize ? section.virtualSize : section.rawSize;
        if (rva - section.virtualAddress >= span)
            return false;
        const uint32_t delta = rva - section.virtualAddress;
        if (delta >= section.rawSize)
            return false;
        offset = static_cast<uint64_t>(section.rawOffset) + delta;
        available = section.rawSize - delta;
        return bytes.has(offset, 1);
    }

    // A data directory: its address and size; false when absent.
    bool directory(uint32_t index, uint32_t& rva, uint32_t& size) const {
        if (index >= directoryCount || directories == 0)
            return false;
        return bytes.u32(directories + 8ull * index, rva) &&
               bytes.u32(directories + 8ull * index + 4, size) && rva != 0;
    }

    bool textAt(uint32_t rva, std::string& value) const {
        uint64_t offset = 0, available = 0;
        return offsetOf(rva, offset, available) && bytes.text(offset, offset + available, value);
    }

    void readExports(ModuleFile& file) const {
        uint32_t rva = 0, size = 0;
        if (directories == 0)
            return;
        if (!directory(0, rva, size)) {
            file.exportsRead = true; // no export table: no exports
            return;
        }
        uint64_t table = 0, available = 0;
        uint32_t count = 0, names = 0;
        if (!offsetOf(rva, table, available) || !bytes.u32(table + 24, count) ||
            !bytes.u32(table + 32, names))
            return;
        if (count > maxNames)
            return;
        uint64_t list = 0;
        if (count > 0 && !offsetOf(names, list, available))
            return;
        size_t total = 0;
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t nameRva = 0;
            std::string name;
            if (!bytes.u32(list + 4ull * i, nameRva))
                return;
            if (!textAt(nameRva, name))
                continue;
            total += name.size();
            if (total > maxNameBytes) {
                file.cut = true;
                break;
            }
            file.exports.push_back(name);
        }
        file.exportsRead = true;
    }

    void readImports(ModuleFile& file) const {
        uint32_t rva = 0, size = 0;
        uint64_t table = 0, available = 0;
        if (!directory(1, rva, size) || !offsetOf(rva, table, available))
            return;
        for (uint32_t i = 0;; ++i) {
            uint32_t nameRva = 0;
            if (!bytes.u32(table + 20ull * i + 12, nameRva) || nameRva == 0)
                return;
            if (i == maxImports) {
                file.cut = true;
                return;
            }
            std::string name;
            if (textAt(nameRva, name))
                file.imports.push_back(name);
        }
    }

    // The first RT_VERSION resource: its VS_FIXEDFILEINFO.
    void readVersion(ModuleFile& file) const {
        uint32_t rva = 0, size = 0;
        uint64_t root = 0, available = 0;
        if (!directory(2, rva, size) || !offsetOf(rva, root, available))
            return;
        uint32_t entry = 0;
        // Type 16 (RT_VERSION), then the first name, then the first language.
        if (!findEntry(root, 16, entry) || (entry & 0x80000000u) == 0)
            return;
        if (!findEntry(root + (entry & 0x7fffffffu), -1, entry) || (entry & 0x80000000u) == 0)
            return;
        if (!findEntry(root + (entry & 0x7fffffffu), -1, entry) || (entry & 0x80000000u) != 0)
            return;
        uint32_t dataRva = 0, dataSize = 0;
        uint64_t data = 0;
        if (!bytes.u32(root + entry, dataRva) || !bytes.u32(root + entry + 4, dataSize) ||
            !offsetOf(dataRva, data, available) || dataSize < 92 || available < 92)
            return;
        // VS_VERSIONINFO: three 16-bit fields, the key "VS_VERSION_INFO" in
        // UTF-16, padding to 32 bits, then the fixed information.
        static const char key[] = "VS_VERSION_INFO";
        for (size_t i = 0; i < sizeof key; ++i) {
            uint32_t unit = 0;
            if (!bytes.u16(data + 6 + 2 * i, unit) || unit != static_cast<unsigned char>(key[i]))
                return;
        }
        uint32_t signature = 0, high = 0, low = 0;
        if (!bytes.u32(data + 40, signature) || signature != 0xfeef04bdu ||
            !bytes.u32(data + 48, high) || !bytes.u32(data + 52, low))
            return;
        file.hasVersion = true;
        file.version[0] = static_cast<uint16_t>(high >> 16);
        file.version[1] = static_cast<uint16_t>(high);
        file.version[2] = static_cast<uint16_t>(low >> 16);
        file.version[3] = static_cast<uint16_t>(low);
    }

  private:
    // In the resource directory at `directoryAt`, the entry with the number
    // `id` (or the first entry, for -1); writes its offset field.
    bool findEntry(uint64_t directoryAt, long id, uint32_t& offsetField) const {
        uint32_t named = 0, numbered = 0;
        if (!bytes.u16(directoryAt + 12, named) || !bytes.u16(directoryAt + 14, numbered))
            return false;
        for (uint32_t i = 0; i < named + numbered; ++i) {
            uint32_t name = 0;
            const uint64_t at = directoryAt + 16 + 8ull * i;
            if (!bytes.u32(at, name) || !bytes.u32(at + 4, offsetField))
                return false;
            if (id < 0 || ((name & 0x80000000u) == 0 && name == static_cast<uint32_t>(id)))
                return true;
        }
        return false;
    }

    const Bytes& bytes;
    std::vector<Section> sections;
    uint32_t directoryCount = 0;
    uint64_t directories = 0;
};

// --- ELF -----------------------------------------------------------------

void parseElf(const Bytes& bytes, ModuleFile& file) {
    uint32_t elfClass = 0, encoding = 0, machine = 0;
    if (!bytes.u8(4, elfClass) || !bytes.u8(5, encoding) || !bytes.u16(18, machine))
        return;
    file.format = FileFormat::Elf;
    if (encoding != 1) // big-endian: the machine is all that is read
        machine = (machine >> 8) | ((machine & 0xff) << 8);
    file.machine = machine;
    file.architecture = fromElf(machine);
    if (encoding != 1 || (elfClass != 1 && elfClass != 2))
        return;
    const bool wide = elfClass == 2;

    uint64_t sectionsAt = 0;
    uint32_t entrySize = 0, count = 0;
    if (wide) {
        if (!bytes.u64(0x28, sectionsAt) || !bytes.u16(0x3a, entrySize) || !bytes.u16(0x3c, count))
            return;
    } else {
        uint32_t at32 = 0;
        if (!bytes.u32(0x20, at32) || !bytes.u16(0x2e, entrySize) || !bytes.u16(0x30, count))
            return;
        sectionsAt = at32;
    }
    if (entrySize < (wide ? 64u : 40u))
        return;
    // A section's type, file offset, size, link and entry size.
    auto section = [&](uint32_t index, uint32_t& type, uint64_t& offset, uint64_t& size,
                       uint32_t& link, uint64_t& entry) {
        const uint64_t at = sectionsAt + static_cast<uint64_t>(entrySize) * index;
        if (wide)
            return bytes.u32(at + 4, type) && bytes.u64(at + 0x18, offset) &&
                   bytes.u64(at + 0x20, size) && bytes.u32(at + 0x28, link) &&
                   bytes.u64(at + 0x38, entry);
        uint32_t offset32 = 0, size32 = 0, entry32 = 0;
        const bool read = bytes.u32(at + 4, type) && bytes.u32(at + 0x10, offset32) &&
                          bytes.u32(at + 0x14, size32) && bytes.u32(at + 0x18, link) &&
                          bytes.u32(at + 0x24, entry32);
        offset = offset32;
        size = size32;
        entry = entry32;
        return read;
    };
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0, link = 0, stringsType = 0, unused = 0;
        uint64_t offset = 0, size = 0, entry = 0, strings = 0, stringsSize = 0, unusedEntry = 0;
        if (!section(i, type, offset, size, link, entry) || type != 11) // SHT_DYNSYM
            continue;
        if (entry < (wide ? 24u : 16u) || !bytes.has(offset, size) ||
            !section(link, stringsType, strings, stringsSize, unused, unusedEntry) ||
            !bytes.has(strings, stringsSize))
            return;
        const uint64_t symbols = size / entry;
        if (symbols > maxNames)
            return;
        size_t total = 0;
        for (uint64_t s = 0; s < symbols; ++s) {
            const uint64_t at = offset + s * entry;
            uint32_t name = 0, info = 0, index = 0;
            if (!bytes.u32(at, name) || !bytes.u8(at + (wide ? 4 : 12), info) ||
                !bytes.u16(at + (wide ? 6 : 14), index))
                return;
            const uint32_t binding = info >> 4;
            std::string text;
            // Defined, global or weak, and named.
            if (index != 0 && (binding == 1 || binding == 2) && name < stringsSize &&
                bytes.text(strings + name, strings + stringsSize, text)) {
                total += text.size();
                if (total > maxNameBytes) {
                    file.cut = true;
                    break;
                }
                file.exports.push_back(text);
            }
        }
        file.exportsRead = true;
        return;
    }
}

} // namespace

ModuleFile parseModuleFile(const std::vector<unsigned char>& data) {
    ModuleFile file;
    file.format = FileFormat::Unknown;
    const Bytes bytes(data);
    if (data.size() >= 2 && data[0] == 'M' && data[1] == 'Z') {
        PeImage image(bytes);
        if (image.parseHeaders(file)) {
            image.readExports(file);
            image.readImports(file);
            image.readVersion(file);
        }
    } else if (data.size() >= 4 && data[0] == 0x7f && data[1] == 'E' && data[2] == 'L' &&
               data[3] == 'F') {
        parseElf(bytes, file);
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
    return file;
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
