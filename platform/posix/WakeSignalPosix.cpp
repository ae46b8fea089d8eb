// POSIX back end of platform/WakeSignal.h: a flag under a mutex and a
// condition variable.
#include "platform/WakeSignal.h"
#include "platform/posix/MonotonicWaitPosix.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

namespace platform {

using namespace posix;

struct WakeSignal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool raised;
};

WakeSignal* createWakeSignal() {
    WakeSignal* signal = new (std::nothrow) WakeSignal;
    if (signal == nullptr)
        return nullptr;
    if (!initMonotonicCondition(&signal->cond)) {
        delete signal;
        return nullptr;
    }
    if (pthread_mutex_init(&signal->mutex, nullptr) != 0) {
        pthread_cond_destroy(&signal->cond);
        delete signal;
        return nullptr;
    }
    signal->raised = false;
    return signal;
}

void destroyWakeSignal(WakeSignal* signal) {
    if (signal == nullptr)
        return;
    pthread_cond_destroy(&signal->cond);
    pthread_mutex_destroy(&signal->mutex);
    delete signal;
}

void raiseWakeSignal(WakeSignal* signal) {
    pthread_mutex_lock(&signal->mutex);
    signal->raised = true;
    pthread_cond_signal(&signal->cond);
    pthread_mutex_unlock(&signal->mutex);
}

bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds) {
    const timespec deadline = deadlineAfter(milliseconds);
    pthread_mutex_lock(&signal->mutex);
    while (!signal->raised) {
        if (pthread_cond_timedwait(&signal->cond, &signal->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    const bool raised = signal->raised;
    signal->raised = false;
    pthread_mutex_unlock(&signal->mutex);
    return raised;
}

} // namespace platform
