// Win32 back end: text for the user.
#include "osutil/Console.h"
#include "osutil/WideWin32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which it needs.
#include <io.h>

#include <string.h>

namespace osutil {

void writeText(FILE* stream, const std::string& text) {
    fflush(stream);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    Wide wide;
    // A console shows UTF-16 whatever its code page; the bytes as they are
    // would show as that code page's characters.
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) &&
        widen(text.c_str(), wide)) {
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size() - 1), &written, nullptr);
        return;
    }
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

std::string fromUtf16(const wchar_t* text) {
    std::string utf8;
    return narrow(text, wcslen(text), utf8) ? utf8 : std::string();
}

} // namespace osutil
