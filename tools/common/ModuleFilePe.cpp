// The PE part of the module file reader: a Windows DLL's or program's
// machine, exports, imports and file version.
#include "tools/common/ModuleBytes.h"

#include <algorithm>

namespace modulefile {

namespace {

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

struct Section {
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

class PeImage {
  public:
    explicit PeImage(const Bytes& bytes) : bytes(bytes) {}

    bool parseHeaders(ModuleFile& file) {
        uint32_t peOffset = 0, signature = 0;
        // An "MZ" file that ends before the headers it points to is damaged.
        if (!bytes.u32(0x3c, peOffset) || !bytes.u32(peOffset, signature)) {
            file.headersCut = true;
            return false;
        }
        if (signature != 0x00004550) // "PE\0\0"
            return false;
        const uint64_t coff = static_cast<uint64_t>(peOffset) + 4;
        uint32_t machine = 0, sectionCount = 0, optionalSize = 0, characteristics = 0, magic = 0;
        if (!bytes.u16(coff, machine) || !bytes.u16(coff + 2, sectionCount) ||
            !bytes.u16(coff + 16, optionalSize) || !bytes.u16(coff + 18, characteristics)) {
            file.headersCut = true;
            return false;
        }
        file.format = FileFormat::Pe;
        file.machine = machine;
        file.peLibrary = (characteristics & 0x2000) != 0; // IMAGE_FILE_DLL
        file.architecture = fromPe(machine);

        const uint64_t optional = coff + 20;
        if (!bytes.u16(optional, magic)) {
            file.headersCut = true;
            return true;
        }
        uint64_t countAt = 0;
        if (magic == 0x10b) // PE32
            countAt = optional + 92;
        else if (magic == 0x20b) // PE32+
            countAt = optional + 108;
        else
            return true;
        if (!bytes.u32(countAt, directoryCount)) {
            file.headersCut = true;
            return true;
        }
        directories = countAt + 4;
        const uint64_t table = optional + optionalSize;
        // What the headers say the file holds: the headers themselves
        // (SizeOfHeaders), each section's data, and a signature, whose
        // directory gives a file offset.
        uint32_t headersSize = 0, certificates = 0, certificatesSize = 0;
        if (bytes.u32(optional + 60, headersSize))
            file.headerSize = headersSize;
        if (!bytes.has(table, 40ull * sectionCount))
            file.headersCut = true;
        if (directory(4, certificates, certificatesSize))
            file.headerSize =
                std::max<uint64_t>(file.headerSize, uint64_t(certificates) + certificatesSize);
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
            if (section.rawSize > 0)
                file.headerSize = std::max<uint64_t>(file.headerSize,
                                                     uint64_t(section.rawOffset) + section.rawSize);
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

} // namespace

void parsePe(const Bytes& bytes, ModuleFile& file) {
    PeImage image(bytes);
    if (image.parseHeaders(file)) {
        image.readExports(file);
        image.readImports(file);
        image.readVersion(file);
    }
}

} // namespace modulefile
