// UTF-16 buffers for the Win32 back ends of this library. Their text is
// WTF-8 (platform/win32/TextWin32.h): UTF-8 that also holds a lone
// surrogate, as Windows names may, so that every name the system gives comes
// back to it as the same units.
#ifndef CERTIS_OSUTIL_WIDEWIN32_H
#define CERTIS_OSUTIL_WIDEWIN32_H

#include "platform/win32/TextWin32.h"

#include <string>
#include <vector>

namespace osutil {

// UTF-16 text with its NUL. A vector rather than std::wstring, whose
// library instantiation would add some 35 KB to each program.
typedef std::vector<wchar_t> Wide;

// WTF-8 to UTF-16 and back, losslessly; false for bytes that are not WTF-8.
inline bool widen(const char* text, Wide& wide) {
    const size_t needed = platform::win32::wtf8ToUtf16(text, nullptr, 0);
    if (needed == 0)
        return false;
    wide.assign(needed, L'\0');
    return platform::win32::wtf8ToUtf16(text, wide.data(), needed) == needed;
}

inline bool narrow(const wchar_t* text, size_t length, std::string& utf8) {
    const size_t needed = platform::win32::utf16ToWtf8(text, length, nullptr, 0);
    if (needed == 0)
        return false;
    utf8.assign(needed, '\0');
    if (platform::win32::utf16ToWtf8(text, length, &utf8[0], needed) != needed)
        return false;
    utf8.resize(needed - 1);
    return true;
}

} // namespace osutil

#endif
