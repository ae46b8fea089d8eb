// Win32 back end of platform/Failure.h.
#include "platform/Failure.h"
#include "platform/win32/Win32.h"

#include <stddef.h>

namespace platform {

CERTIS_RARELY void failFast(const char* message) {
    // ASCII, as every message of the plugin's is: widened unit by unit for
    // the debugger's output, which the trace writes to in UTF-16 too.
    char line[256];
    wchar_t wide[256];
    size_t length = 0;
    while (message[length] != '\0' && length + 2 < sizeof line) {
        line[length] = message[length];
        wide[length] = static_cast<unsigned char>(message[length]);
        ++length;
    }
    line[length] = wide[length] = '\n';
    line[length + 1] = wide[length + 1] = '\0';
    DWORD written = 0;
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        WriteFile(error, line, static_cast<DWORD>(length + 1), &written, nullptr);
    OutputDebugStringW(wide);
    // The exit code of abort(), which the C runtime would give.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

} // namespace platform
