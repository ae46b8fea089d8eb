// Win32 back end of platform/Lock.h: SRWLOCK and CONDITION_VARIABLE.
#include "platform/Lock.h"
#include "platform/win32/Win32.h"

namespace platform {

static_assert(sizeof(SRWLOCK) <= sizeof(void*) * mutexStorageWords, "SRWLOCK fits");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(void*) * conditionStorageWords,
              "CONDITION_VARIABLE fits");

namespace {
SRWLOCK* srw(void* storage) {
    return static_cast<SRWLOCK*>(storage);
}
CONDITION_VARIABLE* cv(void* storage) {
    return static_cast<CONDITION_VARIABLE*>(storage);
}
} // namespace

// SRWLOCK_INIT and CONDITION_VARIABLE_INIT are all zeros: set so, with no
// call (one import fewer each).
Mutex::Mutex() {
    storage[0] = nullptr;
    static_assert(sizeof(SRWLOCK) == sizeof(void*), "one pointer, zero when unlocked");
}
// An SRWLOCK needs no clean-up.
Mutex::~Mutex() {}
void Mutex::lock() {
    AcquireSRWLockExclusive(srw(storage));
}
void Mutex::unlock() {
    ReleaseSRWLockExclusive(srw(storage));
}

Condition::Condition() {
    storage[0] = nullptr;
    static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "one pointer, zero when new");
}
Condition::~Condition() {}
void Condition::wait(Mutex& mutex) {
    SleepConditionVariableSRW(cv(storage), srw(mutex.storage), INFINITE, 0);
}
bool Condition::waitFor(Mutex& mutex, uint32_t milliseconds) {
    return SleepConditionVariableSRW(cv(storage), srw(mutex.storage), milliseconds, 0) != 0;
}
void Condition::notifyAll() {
    WakeAllConditionVariable(cv(storage));
}

} // namespace platform
