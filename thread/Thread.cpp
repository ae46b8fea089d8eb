#include "thread/Thread.h"

#include <atomic>
#include <sched.h>

namespace {
std::atomic<int> failingStarts{0};

// Consumes one injected failure, if any is pending.
bool takeInjectedFailure() {
    int pending = failingStarts.load();
    while (pending > 0) {
        if (failingStarts.compare_exchange_weak(pending, pending - 1))
            return true;
    }
    return false;
}
} // namespace

Thread::Thread(Runnable* runnable)
    : runnable(runnable), exitValue(0), handle(), finished(true), started(false),
      handleReady(false) {}

Thread::~Thread() {
    if (!finished && !isCurrent()) {
        exitValue = 0;
        pthread_cancel(handle);
    }
    if (!finished && !isCurrent()) {
        finished = true;
        pthread_join(handle, nullptr);
    }
}

void* Thread::entry(void* argument) {
    // The Thread is read once, here; after run() returns nothing of it is
    // touched, so a thread may destroy its own Thread from inside run().
    Thread* self = static_cast<Thread*>(argument);
    Runnable* body = self->runnable;
    while (!self->handleReady.load(std::memory_order_acquire))
        sched_yield();
    return reinterpret_cast<void*>(static_cast<intptr_t>(body->run()));
}

bool Thread::start() {
    finished = false;
    handleReady.store(false);
    if (takeInjectedFailure() || pthread_create(&handle, nullptr, &Thread::entry, this) != 0) {
        finished = true;
        return false;
    }
    started = true;
    handleReady.store(true, std::memory_order_release);
    return true;
}

bool Thread::join() {
    if (finished)
        return true;
    if (isCurrent())
        return false;
    finished = true;
    void* result = nullptr;
    pthread_join(handle, &result);
    exitValue = reinterpret_cast<intptr_t>(result);
    return true;
}

bool Thread::cancel(intptr_t value) {
    if (finished)
        return true;
    if (isCurrent())
        return false;
    exitValue = value;
    pthread_cancel(handle);
    return true;
}

bool Thread::detach() {
    if (finished)
        return true;
    finished = true;
    pthread_detach(handle);
    return true;
}

bool Thread::isCurrent() const {
    return started && pthread_equal(handle, pthread_self()) != 0;
}

int Thread::setCancelEnabled(bool enable) {
    return pthread_setcancelstate(enable ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, nullptr);
}

void Thread::testCancel() {
    pthread_testcancel();
}

void Thread::failNextStartsForTesting(int count) {
    failingStarts.store(count);
}
