#include "tools/common/Printable.h"

#include <stdint.h>
#include <stdio.h>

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
