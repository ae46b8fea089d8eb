// Win32 back end of platform/Output.h.
#include "platform/Output.h"
#include "platform/win32/TextWin32.h"
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/Win32.h"

#include <string.h>

namespace platform {

using namespace win32;

struct AppendFile {};

CERTIS_RARELY AppendFile* openAppendFile(const char* path, uint64_t* size) {
    WideText wide;
    if (path == nullptr || !wide.assignUtf8(path))
        return nullptr;
    // Written at the handle's position, from the end on; no write sharing:
    // another process's lines would land where this one's go.
    HANDLE file = CreateFileW(wide.get(), FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER length;
    const LARGE_INTEGER none = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &length) ||
        !SetFilePointerEx(file, none, nullptr, FILE_END)) {
        CloseHandle(file);
        return nullptr;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    return reinterpret_cast<AppendFile*>(file);
}

bool appendToFile(AppendFile* file, const char* data, size_t size) {
    const DWORD error = GetLastError();
    // A synchronous handle: the system takes its writes one at a time, each
    // at the position the last one left.
    DWORD written = 0;
    const bool done = WriteFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(size),
                                &written, nullptr) &&
                      written == size;
    SetLastError(error);
    return done;
}

void closeAppendFile(AppendFile* file) {
    if (file != nullptr)
        CloseHandle(reinterpret_cast<HANDLE>(file));
}

void writeDebugOutput(const char* text) {
    const DWORD error = GetLastError();
    // Cut to what fits, at a character's start, so that the rest converts.
    char cut[debugOutputLongest + 1];
    size_t length = 0;
    while (text[length] != '\0' && length < debugOutputLongest)
        ++length;
    while (text[length] != '\0' && length > 0 && (text[length] & 0xC0) == 0x80)
        --length;
    memcpy(cut, text, length);
    cut[length] = '\0';
    wchar_t wide[debugOutputLongest + 1];
    if (win32::toUtf16(cut, wide, sizeof wide / sizeof wide[0]) != 0)
        OutputDebugStringW(wide);
    SetLastError(error);
}

} // namespace platform
