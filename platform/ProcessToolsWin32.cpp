// Win32 back end of the tools' platform seam.
#include "platform/ProcessTools.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which they need.
#include <malloc.h>
#include <tlhelp32.h>

#include <string.h>

namespace platform {

const char* const pathSeparator = "\\";

double processCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1.0;
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    const uint64_t used = ticks(kernel) + ticks(user);
    // A process that has run has used some CPU; none at all means the
    // platform keeps no count (Wine).
    return used == 0 ? -1.0 : used / 10000.0; // 100 ns units
}

bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    if (module == nullptr || size == 0)
        return false;
    const DWORD length =
        GetModuleFileNameA(static_cast<HMODULE>(module), buffer, static_cast<DWORD>(size));
    return length != 0 && length < size;
}

bool modulePathAt(const void* address, char* buffer, size_t size) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return false;
    return modulePath(module, buffer, size);
}

// Not inlined, so that its own frame is the one the walk skips.
__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
    const DWORD most = capacity < 62 ? static_cast<DWORD>(capacity) : 62; // the call's limit
    return RtlCaptureStackBackTrace(1, most, frames, nullptr);
}

bool executableDirectory(char* buffer, size_t size) {
    char path[MAX_PATH];
    if (!modulePath(GetModuleHandleA(nullptr), path, sizeof path))
        return false;
    char* slash = strrchr(path, '\\');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    if (strlen(path) + 1 > size)
        return false;
    memcpy(buffer, path, strlen(path) + 1);
    return true;
}

bool makeDirectory(const char* path) {
    if (CreateDirectoryA(path, nullptr))
        return true;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool replaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

long threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = GetCurrentProcessId();
    long count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    CloseHandle(snapshot);
    return count;
}

long handleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
}

long heapInUse() {
    _HEAPINFO info;
    info._pentry = nullptr;
    long used = 0;
    int status;
    while ((status = _heapwalk(&info)) == _HEAPOK)
        used += info._useflag == _USEDENTRY ? static_cast<long>(info._size) : 0;
    return status == _HEAPEND || status == _HEAPEMPTY ? used : -1;
}

} // namespace platform
