// Locks: a mutex, its scoped holder, and a condition variable. Back ends:
// win32/LockWin32.cpp, posix/LockPosix.cpp.
#ifndef CERTIS_PLATFORM_LOCK_H
#define CERTIS_PLATFORM_LOCK_H

#include <stddef.h>
#include <stdint.h>

namespace platform {

// Storage for the native lock objects, kept inside the C++ objects so that
// making a lock never allocates and never fails.
#if defined(_WIN32)
const size_t mutexStorageWords = 1;     // SRWLOCK
const size_t conditionStorageWords = 1; // CONDITION_VARIABLE
#else
const size_t mutexStorageWords = 64 / sizeof(void*);     // pthread_mutex_t
const size_t conditionStorageWords = 64 / sizeof(void*); // pthread_cond_t
#endif

// A non-recursive lock. lock() blocks; neither call fails.
class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

  private:
    friend class Condition;
    void* storage[mutexStorageWords];
};

// Holds a Mutex for its scope; unlock() and lock() release it for a while.
class MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) : mutex(mutex), held(true) { mutex.lock(); }
    ~MutexLock() {
        if (held)
            mutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() {
        mutex.unlock();
        held = false;
    }
    void lock() {
        mutex.lock();
        held = true;
    }

  private:
    Mutex& mutex;
    bool held;
};

// A condition variable on a monotonic clock, used with a held Mutex.
class Condition {
  public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Releases the held `mutex`, blocks until woken (or spuriously), and
    // takes it again.
    void wait(Mutex& mutex);
    // The same, for at most `milliseconds`. False when the time ran out.
    bool waitFor(Mutex& mutex, uint32_t milliseconds);
    void notifyAll();

  private:
    void* storage[conditionStorageWords];
};

} // namespace platform

#endif
