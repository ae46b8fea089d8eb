// Win32 back end of the product's threads (platform/Threads.h): the system's
// own threads, with deferred cancellation emulated. The DLL's default build
// (see the CERTIS_THREADS option); posix/ThreadsPosix.cpp is the other.
#include "platform/Module.h"
#include "platform/Threads.h"
#include "platform/win32/Win32.h"

#include <new>

namespace platform {

// One per started thread, shared by its owner and the thread itself; the
// last of the two to let go frees it.
struct NativeThread {
    HANDLE handle;
    DWORD id; // set by the thread itself
    ThreadBody body;
    void* argument;
    HMODULE module; // the reference that keeps this code loaded; may be null
    LONG references;
    LONG cancelRequested;
    LONG cancelEnabled; // written by the thread itself only
    intptr_t exitValue;
    NativeThread* next; // in the list of running threads
};

namespace {

// The running threads, so that the static cancellation calls find the
// calling thread's state without thread-local storage.
SRWLOCK runningLock = SRWLOCK_INIT;
NativeThread* running = nullptr;

void addRunning(NativeThread* thread) {
    AcquireSRWLockExclusive(&runningLock);
    thread->next = running;
    running = thread;
    ReleaseSRWLockExclusive(&runningLock);
}

void removeRunning(NativeThread* thread) {
    AcquireSRWLockExclusive(&runningLock);
    for (NativeThread** link = &running; *link != nullptr; link = &(*link)->next) {
        if (*link == thread) {
            *link = thread->next;
            break;
        }
    }
    ReleaseSRWLockExclusive(&runningLock);
}

// The calling thread's state, or null for a thread started elsewhere. Only
// the thread itself removes its entry, so the pointer stays valid for it.
NativeThread* currentThread() {
    const DWORD self = GetCurrentThreadId();
    AcquireSRWLockShared(&runningLock);
    NativeThread* found = running;
    while (found != nullptr && found->id != self)
        found = found->next;
    ReleaseSRWLockShared(&runningLock);
    return found;
}

void release(NativeThread* thread) {
    if (InterlockedDecrement(&thread->references) == 0)
        delete thread;
}

// The thread's last steps: nothing of this module runs after the module
// reference is dropped, because FreeLibraryAndExitThread does not return.
[[noreturn]] void endThread(NativeThread* thread, intptr_t exitValue) {
    HMODULE module = thread->module;
    removeRunning(thread);
    thread->exitValue = exitValue;
    release(thread);
    if (module != nullptr)
        FreeLibraryAndExitThread(module, 0);
    ExitThread(0);
}

DWORD WINAPI threadEntry(LPVOID argument) {
    NativeThread* thread = static_cast<NativeThread*>(argument);
    thread->id = GetCurrentThreadId();
    addRunning(thread);
    endThread(thread, thread->body(thread->argument));
}

} // namespace

bool startThread(NativeThread** result, ThreadBody body, void* argument) {
    *result = nullptr;
    NativeThread* thread = new (std::nothrow) NativeThread;
    if (thread == nullptr)
        return false;
    thread->body = body;
    thread->argument = argument;
    thread->references = 2;
    thread->cancelRequested = 0;
    thread->cancelEnabled = 1;
    thread->exitValue = 0;
    thread->next = nullptr;
    // A counted reference to the module this code is in.
    thread->module =
        static_cast<HMODULE>(referenceModuleAt(reinterpret_cast<const void*>(&threadEntry)));
    thread->handle = CreateThread(nullptr, 0, &threadEntry, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        if (thread->module != nullptr)
            FreeLibrary(thread->module);
        delete thread;
        return false;
    }
    *result = thread;
    return true;
}

intptr_t joinThread(NativeThread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    const intptr_t exitValue = thread->exitValue;
    release(thread);
    return exitValue;
}

void detachThread(NativeThread* thread) {
    CloseHandle(thread->handle);
    release(thread);
}

ThreadId currentThreadId() {
    return GetCurrentThreadId();
}

bool isCurrentThread(ThreadId id) {
    return id == GetCurrentThreadId();
}

void cancelThread(NativeThread* thread) {
    InterlockedExchange(&thread->cancelRequested, 1);
}

int setCancelEnabled(bool enable) {
    NativeThread* self = currentThread();
    if (self != nullptr)
        InterlockedExchange(&self->cancelEnabled, enable ? 1 : 0);
    return 0;
}

void testCancel() {
    NativeThread* self = currentThread();
    if (self != nullptr && self->cancelEnabled != 0 &&
        InterlockedCompareExchange(&self->cancelRequested, 0, 0) != 0)
        endThread(self, cancelledExitValue);
}

} // namespace platform
