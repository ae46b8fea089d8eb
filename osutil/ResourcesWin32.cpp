// Win32 back end: what the process uses.
#include "osutil/Resources.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which they need.
#include <malloc.h>
#include <tlhelp32.h>

#include <stdint.h>

namespace osutil {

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

// Not inlined, so that its own frame is the one the walk skips.
__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
    const DWORD most = capacity < 62 ? static_cast<DWORD>(capacity) : 62; // the call's limit
    return RtlCaptureStackBackTrace(1, most, frames, nullptr);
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

long nextFreeTlsIndex() {
    const DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES)
        return -1;
    TlsFree(index);
    return static_cast<long>(index);
}

} // namespace osutil
