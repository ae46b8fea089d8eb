// Win32 back end of the platform seam.
#include "platform/Platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which they need.
#include <malloc.h>
#include <tlhelp32.h>

#include <string.h>

namespace platform {

const char* const pathSeparator = "\\";

ModuleHandle findLoadedModule(const char* fileName) {
    if (fileName == nullptr)
        return nullptr;
    // GetModuleHandleA neither loads the module nor adds a reference.
    return reinterpret_cast<ModuleHandle>(GetModuleHandleA(fileName));
}

void* resolveSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

ModuleHandle loadLibrary(const char* path) {
    if (path == nullptr)
        return nullptr;
    return reinterpret_cast<ModuleHandle>(LoadLibraryA(path));
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        FreeLibrary(static_cast<HMODULE>(module));
}

uint32_t tickCount() {
    return GetTickCount();
}

double processCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0.0;
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10000.0; // 100 ns units
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

struct WakeSignal {};

WakeSignal* createWakeSignal() {
    // An auto-reset, initially clear event; the handle itself is the object.
    return reinterpret_cast<WakeSignal*>(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void destroyWakeSignal(WakeSignal* signal) {
    if (signal != nullptr)
        CloseHandle(reinterpret_cast<HANDLE>(signal));
}

void raiseWakeSignal(WakeSignal* signal) {
    SetEvent(reinterpret_cast<HANDLE>(signal));
}

bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(signal), milliseconds) == WAIT_OBJECT_0;
}

bool executableDirectory(char* buffer, size_t size) {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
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
