// UTF-8 and UTF-16 for the Win32 back ends only (PlatformWin32.cpp holds
// them; the Win32 back ends of osutil/ use them too). Paths cross the seams
// as UTF-8 and reach every system call as UTF-16, since the 8-bit calls map
// what the code page lacks to look-alikes ('?', or '\' for U+FF3C).
#ifndef CERTIS_PLATFORM_TEXTWIN32_H
#define CERTIS_PLATFORM_TEXTWIN32_H

#include <stddef.h>

namespace platform {
namespace win32 {

// Converts the NUL-terminated UTF-8 `text`. Returns the UTF-16 units it
// takes, its NUL included, and writes them when `capacity` is enough; 0 when
// `text` is not valid UTF-8 (nothing is replaced or guessed).
size_t toUtf16(const char* text, wchar_t* buffer, size_t capacity);

// Converts `length` UTF-16 units (no NUL needed). Returns the bytes the UTF-8
// takes, a NUL included, and writes them when `capacity` is enough; 0 when
// `text` holds a lone surrogate.
size_t toUtf8(const wchar_t* text, size_t length, char* buffer, size_t capacity);

} // namespace win32
} // namespace platform

#endif
