// POSIX back end of platform/Lock.h: pthread_mutex_t and pthread_cond_t.
#include "platform/Lock.h"
#include "platform/posix/MonotonicWaitPosix.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

namespace platform {

using namespace posix;

static_assert(sizeof(pthread_mutex_t) <= sizeof(void*) * mutexStorageWords, "pthread_mutex_t fits");
static_assert(sizeof(pthread_cond_t) <= sizeof(void*) * conditionStorageWords,
              "pthread_cond_t fits");

namespace {

pthread_mutex_t* nativeMutex(void* storage) {
    return static_cast<pthread_mutex_t*>(storage);
}
pthread_cond_t* nativeCondition(void* storage) {
    return static_cast<pthread_cond_t*>(storage);
}

} // namespace

// With default attributes these calls cannot fail on the platforms we build
// for; their results carry nothing to act on.
Mutex::Mutex() {
    pthread_mutex_init(nativeMutex(storage), nullptr);
}
Mutex::~Mutex() {
    pthread_mutex_destroy(nativeMutex(storage));
}
void Mutex::lock() {
    pthread_mutex_lock(nativeMutex(storage));
}
void Mutex::unlock() {
    pthread_mutex_unlock(nativeMutex(storage));
}

Condition::Condition() {
    initMonotonicCondition(nativeCondition(storage));
}
Condition::~Condition() {
    pthread_cond_destroy(nativeCondition(storage));
}
void Condition::wait(Mutex& mutex) {
    pthread_cond_wait(nativeCondition(storage), nativeMutex(mutex.storage));
}
bool Condition::waitFor(Mutex& mutex, uint32_t milliseconds) {
    const timespec deadline = deadlineAfter(milliseconds);
    return pthread_cond_timedwait(nativeCondition(storage), nativeMutex(mutex.storage),
                                  &deadline) != ETIMEDOUT;
}
void Condition::notifyAll() {
    pthread_cond_broadcast(nativeCondition(storage));
}

} // namespace platform
