// One platform thread running one Runnable. A Thread refuses, rather than
// deadlocks, when asked to wait for itself.
#ifndef CERTIS_THREAD_THREAD_H
#define CERTIS_THREAD_THREAD_H

#include "thread/Runnable.h"

#include <atomic>
#include <stdint.h>

namespace platform {
struct NativeThread;
}

// While the thread runs, it keeps the module that holds this code loaded, so
// that a module freed under a running thread is not unmapped (see
// platform::startThread).
class Thread {
  public:
    // Stores `runnable` (not owned); starts nothing.
    explicit Thread(Runnable* runnable);

    // Cancels and joins a thread still running, unless called on that thread,
    // where it does neither.
    ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Creates the thread. Returns false, leaving the object as constructed,
    // when it cannot be created.
    bool start();

    // Waits for the thread. True at once when there is nothing to wait for;
    // false, without waiting, when called on the thread itself.
    bool join();

    // Requests cancellation without waiting; `value` becomes the exit value
    // until a join reports the thread's own. Same refusals as join.
    bool cancel(intptr_t value);

    // Gives up the join: the thread's resources go when it ends. For a thread
    // that must end its own life, where join is impossible. True when there
    // is nothing left to join afterwards.
    bool detach();

    // Whether the calling thread is this thread; false before the first start
    // and after a join or detach.
    bool isCurrent() const;
    bool isNotCurrent() const { return !isCurrent(); }

    intptr_t getExitValue() const { return exitValue; }

    // The exit value of a thread that ended at a cancellation point.
    static const intptr_t cancelledExitValue;

    // Enables or disables deferred cancellation of the calling thread;
    // returns 0 on success.
    static int setCancelEnabled(bool enable);

    // A cancellation point for the calling thread: a cancelled thread with
    // cancellation enabled ends here (on Windows without unwinding its stack).
    static void testCancel();

    // Test seam: makes the next `count` starts fail as if the system refused.
    static void failNextStartsForTesting(int count);

  private:
    static intptr_t entry(void* argument);

    Runnable* runnable;
    intptr_t exitValue;
    platform::NativeThread* handle;
    bool finished;
    // The running thread's id, stored by the thread itself before run() and
    // cleared once joined; read by isCurrent from any thread, also while
    // another thread joins.
    std::atomic<uintptr_t> id;
};

#endif
