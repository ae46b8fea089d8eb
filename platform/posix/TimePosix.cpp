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
