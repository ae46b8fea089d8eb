// Text for the user, for the tools: to the console or a pipe, and from
// UTF-16 arguments. The plugin never links this library. One back end per
// platform (ConsoleWin32.cpp, ConsolePosix.cpp).
#ifndef CERTIS_OSUTIL_CONSOLE_H
#define CERTIS_OSUTIL_CONSOLE_H

#include <stdio.h>

#include <string>

namespace osutil {

// Writes UTF-8 `text` to `stream` and flushes it. A Windows console gets it
// as UTF-16, so that it shows every character whatever its code page;
// anything else (a pipe, a file) gets the UTF-8 bytes.
void writeText(FILE* stream, const std::string& text);

#if defined(_WIN32)
// UTF-16 text, such as the arguments of wmain, as WTF-8 (see Files.h), so
// that a lone surrogate in it is kept.
std::string fromUtf16(const wchar_t* text);
#endif

} // namespace osutil

#endif
