// One POSIX thread running one Runnable. A Thread refuses, rather than
// deadlocks, when asked to wait for itself.
#ifndef CERTIS_THREAD_THREAD_H
#define CERTIS_THREAD_THREAD_H

#include "thread/Runnable.h"

#include <pthread.h>

#include <atomic>
#include <stdint.h>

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

    // Whether the calling thread is this thread; false before the first start.
    bool isCurrent() const;
    bool isNotCurrent() const { return !isCurrent(); }

    intptr_t getExitValue() const { return exitValue; }

    // Enables or disables cancellation of the calling thread; returns the
    // result of pthread_setcancelstate.
    static int setCancelEnabled(bool enable);

    // A cancellation point for the calling thread.
    static void testCancel();

    // Test seam: makes the next `count` starts fail as if the system refused.
    static void failNextStartsForTesting(int count);

  private:
    static void* entry(void* argument);

    Runnable* runnable;
    intptr_t exitValue;
    pthread_t handle;
    bool finished;
    bool started;
    // Set once `handle` holds the new thread's id, which the new thread
    // awaits, so that isCurrent answers right from the first line of run().
    std::atomic<bool> handleReady;
};

#endif
