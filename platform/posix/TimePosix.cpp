// POSIX back end of platform/Time.h.
#include "platform/Time.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

namespace platform {

uint32_t tickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

uint64_t monotonicMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void sleepMs(uint32_t milliseconds) {
    timespec request;
    request.tv_sec = milliseconds / 1000u;
    request.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void yieldThread() {
    sched_yield();
}

} // namespace platform

namespace platform {

bool utcNow(UtcTime& now) {
    timespec clock;
    tm broken;
    if (clock_gettime(CLOCK_REALTIME, &clock) != 0 || gmtime_r(&clock.tv_sec, &broken) == nullptr)
        return false;
    now = {static_cast<unsigned>(broken.tm_year + 1900),  static_cast<unsigned>(broken.tm_mon + 1),
           static_cast<unsigned>(broken.tm_mday),         static_cast<unsigned>(broken.tm_hour),
           static_cast<unsigned>(broken.tm_min),          static_cast<unsigned>(broken.tm_sec),
           static_cast<unsigned>(clock.tv_nsec / 1000000)};
    return true;
}

} // namespace platform
