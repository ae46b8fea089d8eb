#include "thread/Thread.h"

#include "platform/Threads.h"

#include <atomic>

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

const intptr_t Thread::cancelledExitValue = platform::cancelledExitValue;

Thread::Thread(Runnable* runnable)
    : runnable(runnable), exitValue(0), handle(nullptr), finished(true), id(0) {}

Thread::~Thread() {
    if (!finished && !isCurrent()) {
        exitValue = 0;
        platform::cancelThread(handle);
    }
    if (!finished && !isCurrent()) {
        finished = true;
        platform::joinThread(handle);
        handle = nullptr;
        id.store(0);
    }
}

intptr_t Thread::entry(void* argument) {
    // The Thread is read once, here; after run() returns nothing of it is
    // touched, so a thread may destroy its own Thread from inside run().
    Thread* self = static_cast<Thread*>(argument);
    Runnable* body = self->runnable;
    self->id.store(platform::currentThreadId());
    return body->run();
}

bool Thread::start() {
    finished = false;
    if (takeInjectedFailure() || !platform::startThread(&handle, &Thread::entry, this)) {
        handle = nullptr;
        finished = true;
        return false;
    }
    return true;
}

bool Thread::join() {
    if (finished)
        return true;
    if (isCurrent())
        return false;
    finished = true;
    exitValue = platform::joinThread(handle);
    handle = nullptr;
    id.store(0);
    return true;
}

bool Thread::cancel(intptr_t value) {
    if (finished)
        return true;
    if (isCurrent())
        return false;
    exitValue = value;
    platform::cancelThread(handle);
    return true;
}

bool Thread::detach() {
    if (finished)
        return true;
    finished = true;
    platform::detachThread(handle);
    handle = nullptr;
    return true;
}

bool Thread::isCurrent() const {
    // The id the thread stored itself, never the handle, which a join on
    // another thread may be freeing meanwhile.
    const uintptr_t running = id.load();
    return running != 0 && platform::isCurrentThread(running);
}

int Thread::setCancelEnabled(bool enable) {
    return platform::setCancelEnabled(enable);
}

void Thread::testCancel() {
    platform::testCancel();
}

void Thread::failNextStartsForTesting(int count) {
    failingStarts.store(count);
}
