// Waits on the monotonic clock, for the POSIX back ends of the locks
// (LockPosix.cpp) and the wake signal (WakeSignalPosix.cpp).
#ifndef CERTIS_PLATFORM_POSIX_MONOTONICWAITPOSIX_H
#define CERTIS_PLATFORM_POSIX_MONOTONICWAITPOSIX_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

namespace platform {
namespace posix {

// A point `milliseconds` from now on the monotonic clock.
inline timespec deadlineAfter(uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000u;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// A monotonic clock, so that setting the wall clock cannot stretch a wait.
inline bool initMonotonicCondition(pthread_cond_t* condition) {
    pthread_condattr_t attributes;
    bool ok = pthread_condattr_init(&attributes) == 0;
    ok = ok && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0;
    ok = ok && pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return ok;
}

} // namespace posix
} // namespace platform

#endif
