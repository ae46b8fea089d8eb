// Win32 back end of platform/Output.h.
#include "platform/Output.h"
#include "platform/win32/TextWin32.h"
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/Win32.h"

#include <string.h>

namespace platform {

using namespace win32;

struct AppendFile {};

namespace {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

wchar_t upper(wchar_t c) {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// A path that names no file of a local disk, or one whose opening may act
// on something (a device, a pipe, a server): refused before it is opened.
CERTIS_RARELY bool isForeign(const wchar_t* path) {
    const bool slashed = isSeparator(path[0]) && isSeparator(path[1]);
    if (slashed) {
        // The long form of a local path (\\?\ and a drive) is one; every other
        // path that begins with two separators is a device, a volume, a pipe
        // or the network.
        const wchar_t* rest = path + 4;
        const bool longLocal = path[2] == L'?' && isSeparator(path[3]) &&
                               ((upper(rest[0]) >= L'A' && upper(rest[0]) <= L'Z') &&
                                rest[1] == L':' && isSeparator(rest[2]));
        if (!longLocal)
            return true;
        path = rest;
    }
    // A drive on the network.
    if (path[0] != L'\0' && path[1] == L':' && isSeparator(path[2])) {
        const wchar_t root[] = {path[0], L':', L'\\', L'\0'};
        if (GetDriveTypeW(root) == DRIVE_REMOTE)
            return true;
    }
    // A file named as a device (NUL, con.log) opens the device: refused
    // once open, as no disk file.
    return false;
}

} // namespace

CERTIS_RARELY AppendFile* openAppendFile(const char* path, uint64_t* size, OpenOutcome* outcome) {
    *outcome = OpenOutcome::Failed;
    WideText wide;
    if (path == nullptr || !wide.assignUtf8(path))
        return nullptr;
    if (isForeign(wide.get())) {
        *outcome = OpenOutcome::Refused;
        return nullptr;
    }
    // Written at the handle's position, from the end on. No write sharing:
    // another writer's lines would land where this one's go, so a second one
    // is told the file is in use. A reparse point (a link) at the path is
    // opened itself, never followed, and refused below. A pipe's server is
    // given no right to act as this process.
    HANDLE file = CreateFileW(wide.get(), FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            *outcome = OpenOutcome::InUse;
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION information;
    LARGE_INTEGER length;
    const LARGE_INTEGER none = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        *outcome = OpenOutcome::Refused;
        CloseHandle(file);
        return nullptr;
    }
    // At the end, whose place is the file's size.
    if (!SetFilePointerEx(file, none, &length, FILE_END)) {
        CloseHandle(file);
        return nullptr;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    *outcome = OpenOutcome::Opened;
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
