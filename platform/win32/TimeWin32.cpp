// Win32 back end of platform/Time.h.
#include "platform/Time.h"
#include "platform/win32/Win32.h"

namespace platform {

uint32_t tickCount() {
    return GetTickCount();
}

namespace {

// `dividend` / `divisor` and its remainder. On x86 in two 32-bit divisions
// (each a DIV instruction): GCC would call libgcc's 64-bit division, which
// brings its unwind table into the DLL.
uint64_t divide(uint64_t dividend, uint32_t divisor, uint32_t* remainder) {
#if defined(__i386__)
    const uint32_t high = static_cast<uint32_t>(dividend >> 32);
    uint32_t low = static_cast<uint32_t>(dividend);
    const uint32_t highQuotient = high / divisor;
    uint32_t rest = high % divisor; // below the divisor: the next quotient fits
    __asm__("divl %2" : "+a"(low), "+d"(rest) : "rm"(divisor));
    *remainder = rest;
    return static_cast<uint64_t>(highQuotient) << 32 | low;
#else
    *remainder = static_cast<uint32_t>(dividend % divisor);
    return dividend / divisor;
#endif
}

} // namespace

uint64_t monotonicMicroseconds() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    // Neither fails on Windows XP and later.
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    // 10 MHz since Windows 10, the processor's clock on some before: halved
    // (losing nothing that matters) until it fits the division.
    while (perSecond > 0xFFFFFFFFu) {
        perSecond >>= 1;
        ticks >>= 1;
    }
    const uint32_t rate = static_cast<uint32_t>(perSecond);
    uint32_t rest = 0;
    const uint64_t seconds = divide(ticks, rate, &rest);
    uint32_t unused = 0;
    return seconds * 1000000u + divide(static_cast<uint64_t>(rest) * 1000000u, rate, &unused);
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

void yieldThread() {
    SwitchToThread();
}

bool utcNow(UtcTime& now) {
    SYSTEMTIME time;
    GetSystemTime(&time);
    now = {time.wYear,   time.wMonth,  time.wDay,         time.wHour,
           time.wMinute, time.wSecond, time.wMilliseconds};
    return true;
}

} // namespace platform
