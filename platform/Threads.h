// The system's threads, with deferred cancellation, which thread/Thread.h
// builds its object layer on. Back ends, chosen by CERTIS_THREADS:
// win32/ThreadsWin32.cpp, the system's own threads ("native" on Windows);
// posix/ThreadsPosix.cpp, POSIX threads ("native" elsewhere, and "posix" on
// Windows, over winpthreads).
#ifndef CERTIS_PLATFORM_THREADS_H
#define CERTIS_PLATFORM_THREADS_H

#include <stdint.h>

namespace platform {

// What a thread runs; its result is the thread's exit value.
typedef intptr_t (*ThreadBody)(void* argument);

// One running (or ended, not yet joined) thread.
struct NativeThread;

// The exit value of a thread that ended at a cancellation point.
const intptr_t cancelledExitValue = -1;

// Identifies a running thread; never 0. An ended thread's id may be reused.
typedef uintptr_t ThreadId;

// The calling thread's id. Does not block.
ThreadId currentThreadId();

// Whether `id`, taken by currentThreadId on some thread, is the calling
// thread's: compared as the platform compares threads (pthread_equal on
// POSIX). Does not block.
bool isCurrentThread(ThreadId id);

// Starts a thread that runs `body(argument)`. Returns false (with `*thread`
// null) when it cannot start.
//
// While the thread runs it holds a reference to the module that contains
// this code, so that a host freeing the module cannot unmap code the thread
// still runs. On Windows the thread drops that reference as its very last
// act, in a call that does not return (FreeLibraryAndExitThread). Elsewhere
// joinThread drops it; a detached thread keeps the module loaded for good,
// since no thread can unload the code it is running and then return.
bool startThread(NativeThread** thread, ThreadBody body, void* argument);

// Waits for the thread to end and releases `thread`; returns its exit value.
// Never call it on the thread itself.
intptr_t joinThread(NativeThread* thread);

// Gives up the join: the thread's resources go when it ends.
void detachThread(NativeThread* thread);

// Requests deferred cancellation: the thread ends with cancelledExitValue
// at its next cancellation point reached while cancellation is enabled.
// Does not wait. On Windows the thread ends without unwinding its stack.
void cancelThread(NativeThread* thread);

// Enables or disables cancellation of the calling thread (enabled from the
// start). Returns 0 on success.
int setCancelEnabled(bool enable);

// A cancellation point for the calling thread.
void testCancel();

} // namespace platform

#endif
