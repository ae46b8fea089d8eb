// Win32 back end of the strict text forms (TextWin32.h): UTF-8 to UTF-16 and
// back, through the system's own conversions.
#include "platform/win32/TextWin32.h"
#include "platform/win32/Win32.h"

namespace platform {
namespace win32 {

__attribute__((noinline)) size_t toUtf16(const char* text, wchar_t* buffer, size_t capacity) {
    // Strict: a byte that is not UTF-8 fails instead of becoming U+FFFD.
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (needed <= 0)
        return 0;
    if (static_cast<size_t>(needed) <= capacity &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, buffer, needed) != needed)
        return 0;
    return static_cast<size_t>(needed);
}

__attribute__((noinline)) size_t toUtf8(const wchar_t* text, size_t length, char* buffer,
                                        size_t capacity) {
    if (length > 0x7FFFFFFFu)
        return 0;
    const int units = static_cast<int>(length);
    int needed = 0;
    if (units > 0) {
        // Strict too: a lone surrogate fails instead of becoming U+FFFD.
        needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0,
                                     nullptr, nullptr);
        if (needed <= 0)
            return 0;
    }
    if (static_cast<size_t>(needed) + 1 <= capacity) {
        if (units > 0 && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, buffer,
                                             needed, nullptr, nullptr) != needed)
            return 0;
        buffer[needed] = '\0';
    }
    return static_cast<size_t>(needed) + 1;
}

} // namespace win32
} // namespace platform
