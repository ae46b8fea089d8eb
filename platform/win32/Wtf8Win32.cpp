// WTF-8 (TextWin32.h), the tools' lossless text: UTF-8 that also holds a
// lone surrogate. Never in the DLL, which calls none of it.
#include "platform/win32/TextWin32.h"
#include "platform/win32/Win32.h"

#include <stdint.h>

namespace platform {
namespace win32 {

namespace {

bool isLead(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isTrail(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

CERTIS_RARELY size_t utf16ToWtf8(const wchar_t* text, size_t length, char* buffer,
                                 size_t capacity) {
    if (length > 0x7FFFFFFFu)
        return 0;
    // Counted first, then written when it fits, as toUtf8 does.
    size_t needed = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool write = pass == 1;
        if (write && needed + 1 > capacity)
            return needed + 1;
        size_t at = 0;
        for (size_t i = 0; i < length; ++i) {
            uint32_t value = static_cast<uint16_t>(text[i]);
            // A pair is the one character it stands for; a lone surrogate
            // is written as its own value.
            if (isLead(value) && i + 1 < length && isTrail(static_cast<uint16_t>(text[i + 1]))) {
                value = 0x10000 + ((value - 0xD800) << 10) +
                        (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
                ++i;
            }
            unsigned char bytes[4];
            size_t count;
            if (value < 0x80) {
                bytes[0] = static_cast<unsigned char>(value);
                count = 1;
            } else if (value < 0x800) {
                bytes[0] = static_cast<unsigned char>(0xC0 | value >> 6);
                bytes[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                count = 2;
            } else if (value < 0x10000) {
                bytes[0] = static_cast<unsigned char>(0xE0 | value >> 12);
                bytes[1] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
                bytes[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                count = 3;
            } else {
                bytes[0] = static_cast<unsigned char>(0xF0 | value >> 18);
                bytes[1] = static_cast<unsigned char>(0x80 | (value >> 12 & 0x3F));
                bytes[2] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
                bytes[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                count = 4;
            }
            for (size_t k = 0; k < count; ++k, ++at)
                if (write)
                    buffer[at] = static_cast<char>(bytes[k]);
        }
        if (write)
            buffer[at] = '\0';
        needed = at;
    }
    return needed + 1;
}

CERTIS_RARELY size_t wtf8ToUtf16(const char* text, wchar_t* buffer, size_t capacity) {
    if (text == nullptr)
        return 0;
    size_t needed = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool write = pass == 1;
        if (write && needed > capacity)
            return needed;
        size_t at = 0;
        bool afterLead = false; // the last character was a lone lead surrogate
        const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
        while (*c != 0) {
            const unsigned char lead = *c;
            size_t length = 0;
            uint32_t value = 0;
            if (lead < 0x80) {
                length = 1;
                value = lead;
            } else if (lead >= 0xC2 && lead <= 0xDF) {
                length = 2;
                value = lead & 0x1F;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                length = 3;
                value = lead & 0x0F;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                length = 4;
                value = lead & 0x07;
            } else {
                return 0;
            }
            for (size_t k = 1; k < length; ++k) {
                if ((c[k] & 0xC0) != 0x80)
                    return 0; // also the NUL: a sequence cut short
                value = value << 6 | (c[k] & 0x3F);
            }
            // No overlong form, nothing past U+10FFFF, and no pair written
            // as two surrogates: each text has one form.
            if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
                value > 0x10FFFF || (afterLead && isTrail(value)))
                return 0;
            afterLead = isLead(value);
            if (value >= 0x10000) {
                if (write) {
                    buffer[at] = static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10));
                    buffer[at + 1] = static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
                }
                at += 2;
            } else {
                if (write)
                    buffer[at] = static_cast<wchar_t>(value);
                ++at;
            }
            c += length;
        }
        if (write)
            buffer[at] = L'\0';
        needed = at + 1;
    }
    return needed;
}

} // namespace win32
} // namespace platform
