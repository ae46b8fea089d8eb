// POSIX threads back end of the product's threads (platform/Threads.h): the
// platform's own on Linux, and MinGW-w64's winpthreads, linked in statically,
// on Windows when built with CERTIS_THREADS=posix. win32/ThreadsWin32.cpp is
// the other.
#include "platform/Module.h"
#include "platform/Threads.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace platform {

// One per started thread. A joined thread's is freed by the join; a detached
// thread's by whichever of the thread's end and the detach comes second. (A
// detached thread that is cancelled keeps its few bytes: nothing here runs
// when a cancellation unwinds.)
struct NativeThread {
    pthread_t handle;
    ThreadBody body;
    void* argument;
    ModuleHandle module; // the reference that keeps this code loaded; may be null
    std::atomic<bool> endedOrDetached;
};

namespace {

void* threadEntry(void* argument) {
    NativeThread* thread = static_cast<NativeThread*>(argument);
    void* result = reinterpret_cast<void*>(thread->body(thread->argument));
    if (thread->endedOrDetached.exchange(true))
        delete thread; // detached before the end
    return result;
}

} // namespace

bool startThread(NativeThread** result, ThreadBody body, void* argument) {
    *result = nullptr;
    NativeThread* thread = new (std::nothrow) NativeThread;
    if (thread == nullptr)
        return false;
    thread->body = body;
    thread->argument = argument;
    thread->module = referenceModuleAt(reinterpret_cast<const void*>(&threadEntry));
    thread->endedOrDetached.store(false);
    if (pthread_create(&thread->handle, nullptr, &threadEntry, thread) != 0) {
        freeLibrary(thread->module);
        delete thread;
        return false;
    }
    *result = thread;
    return true;
}

intptr_t joinThread(NativeThread* thread) {
    void* exitValue = nullptr;
    pthread_join(thread->handle, &exitValue);
    // The thread has ended, so nothing runs in this module on its behalf.
    freeLibrary(thread->module);
    delete thread;
    return exitValue == PTHREAD_CANCELED ? cancelledExitValue
                                         : reinterpret_cast<intptr_t>(exitValue);
}

void detachThread(NativeThread* thread) {
    // The thread cannot drop the module reference and then return into the
    // module, so the module stays loaded for good.
    pthread_detach(thread->handle);
    if (thread->endedOrDetached.exchange(true))
        delete thread; // ended before the detach
}

ThreadId currentThreadId() {
    // pthread_t is an integer on the platforms we build for.
    static_assert(sizeof(pthread_t) <= sizeof(ThreadId), "pthread_t fits");
    return static_cast<ThreadId>(pthread_self());
}

bool isCurrentThread(ThreadId id) {
    return pthread_equal(pthread_self(), static_cast<pthread_t>(id)) != 0;
}

void cancelThread(NativeThread* thread) {
    pthread_cancel(thread->handle);
}

int setCancelEnabled(bool enable) {
    return pthread_setcancelstate(enable ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, nullptr);
}

void testCancel() {
    pthread_testcancel();
}

} // namespace platform
