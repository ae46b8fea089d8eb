// Clocks, sleeping and yielding. Back ends: win32/TimeWin32.cpp,
// posix/TimePosix.cpp.
#ifndef CERTIS_PLATFORM_TIME_H
#define CERTIS_PLATFORM_TIME_H

#include <stdint.h>

namespace platform {

// Milliseconds since system start, 32 bits, wrapping. Does not block.
uint32_t tickCount();

// Microseconds on a monotonic clock, from an arbitrary origin. Does not
// block, and takes no lock of the process's.
uint64_t monotonicMicroseconds();

// Blocks the calling thread for about `milliseconds`.
void sleepMs(uint32_t milliseconds);

// Gives the rest of the calling thread's time slice to another thread.
void yieldThread();

// The date and time now, in UTC, to the millisecond.
struct UtcTime {
    unsigned year, month, day, hour, minute, second, millisecond;
};
// False when the system cannot tell. Does not block.
bool utcNow(UtcTime& now);

} // namespace platform

#endif
