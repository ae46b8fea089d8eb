// UTF-8 and WTF-8 to UTF-16 and back, for the Win32 back ends only (the Win32
// back ends of osutil/ use them too). Paths cross the seams as UTF-8 and
// reach every system call as UTF-16, since the 8-bit calls map what the code
// page lacks to look-alikes ('?', or '\' for U+FF3C).
//
// The strict forms are in TextWin32.cpp, WTF-8 in Wtf8Win32.cpp: the DLL
// calls only the strict ones, and a file of their own keeps the others out of
// it (on x64 the unwind table would keep all of a file that is linked).
#ifndef CERTIS_PLATFORM_WIN32_TEXTWIN32_H
#define CERTIS_PLATFORM_WIN32_TEXTWIN32_H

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

// WTF-8, the lossless 8-bit form of UTF-16 that the tools' paths take (their
// search, findLibrary, and osutil/): UTF-8, in which a lone surrogate, which
// UTF-8 has no form for, is written as the three bytes its value would take.
// A folder of any name then reaches the tools and comes back to the system
// as the same units. The conventions are toUtf8's and toUtf16's: units or
// bytes taken, the NUL included, written when `capacity` is enough.
// utf16ToWtf8 fails (0) only for a length past any text;
size_t utf16ToWtf8(const wchar_t* text, size_t length, char* buffer, size_t capacity);
// wtf8ToUtf16 for bytes that are not WTF-8 (nothing is replaced or guessed,
// and a pair of surrogates must be written as the one character it is).
size_t wtf8ToUtf16(const char* text, wchar_t* buffer, size_t capacity);

} // namespace win32
} // namespace platform

#endif
