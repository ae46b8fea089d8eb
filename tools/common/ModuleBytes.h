// What the PE and the ELF parts of the module file reader share (ModuleFile.cpp,
// ModuleFilePe.cpp, ModuleFileElf.cpp): the limits as each reads them, and
// reads of the file's bytes that fail instead of reading past the end.
#ifndef CERTIS_TOOLS_COMMON_MODULEBYTES_H
#define CERTIS_TOOLS_COMMON_MODULEBYTES_H

#include "tools/common/ModuleFile.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace modulefile {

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

// Parses a PE file's headers, exports, imports and version into `file`.
void parsePe(const Bytes& bytes, ModuleFile& file);

// Parses an ELF file's machine and exports into `file`.
void parseElf(const Bytes& bytes, ModuleFile& file);

} // namespace modulefile

#endif
