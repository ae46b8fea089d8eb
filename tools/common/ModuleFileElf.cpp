// The ELF part of the module file reader: a shared object's machine and the
// names it exports.
#include "tools/common/ModuleBytes.h"

#include <algorithm>

namespace modulefile {

namespace {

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

} // namespace

void parseElf(const Bytes& bytes, ModuleFile& file) {
    uint32_t elfClass = 0, encoding = 0, machine = 0;
    if (!bytes.u8(4, elfClass) || !bytes.u8(5, encoding) || !bytes.u16(18, machine)) {
        file.headersCut = true;
        return;
    }
    file.format = FileFormat::Elf;
    if (encoding != 1) // big-endian: the machine is all that is read
        machine = (machine >> 8) | ((machine & 0xff) << 8);
    file.machine = machine;
    file.architecture = fromElf(machine);
    if (encoding != 1 || (elfClass != 1 && elfClass != 2))
        return;
    const bool wide = elfClass == 2;

    uint64_t sectionsAt = 0, programAt = 0;
    uint32_t entrySize = 0, count = 0, programEntrySize = 0, programCount = 0;
    if (wide) {
        if (!bytes.u64(0x20, programAt) || !bytes.u64(0x28, sectionsAt) ||
            !bytes.u16(0x36, programEntrySize) || !bytes.u16(0x38, programCount) ||
            !bytes.u16(0x3a, entrySize) || !bytes.u16(0x3c, count)) {
            file.headersCut = true;
            return;
        }
    } else {
        uint32_t at32 = 0, program32 = 0;
        if (!bytes.u32(0x1c, program32) || !bytes.u32(0x20, at32) ||
            !bytes.u16(0x2a, programEntrySize) || !bytes.u16(0x2c, programCount) ||
            !bytes.u16(0x2e, entrySize) || !bytes.u16(0x30, count)) {
            file.headersCut = true;
            return;
        }
        sectionsAt = at32;
        programAt = program32;
    }
    // What the headers say the file holds: its program and section headers,
    // which the linker puts at the end, and each section's data.
    file.headerSize = std::max(programAt + uint64_t(programEntrySize) * programCount,
                               sectionsAt + uint64_t(entrySize) * count);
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
        if (!section(i, type, offset, size, link, entry))
            continue;
        if (type != 8) // SHT_NOBITS holds no bytes in the file
            file.headerSize = std::max(file.headerSize, offset + size);
        if (type != 11) // SHT_DYNSYM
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

} // namespace modulefile
