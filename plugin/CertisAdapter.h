// The one capture plugin of this library: the Certis reader behind the
// host's CapturePlugin table. Its run() is the capture loop.
#ifndef CERTIS_PLUGIN_CERTISADAPTER_H
#define CERTIS_PLUGIN_CERTISADAPTER_H

#include "contract/CapturePlugin.h"
#include "platform/Lock.h"
#include "platform/WakeSignal.h"
#include "plugin/Aborts.h"
#include "plugin/CaptureHandshake.h"
#include "plugin/Constants.h"
#include "plugin/Lifecycle.h"
#include "thread/Runnable.h"

#include <atomic>

class CertisLibrary;
class Thread;

// The image as the host is given it: 300 x 428 bytes at 500 ppi, always.
constexpr int CAP_IMAGE_WIDTH = 300;
constexpr int CAP_IMAGE_HEIGHT = 428;
constexpr int CAP_IMAGE_RESOLUTION = 500;

class CertisAdapter : public CapturePlugin, public Runnable {
  public:
    // Starts nothing: no library is loaded and no thread runs until initialize.
    CertisAdapter();

    void* CAP_SLOT destroy(uint32_t flags) override;
    int CAP_SLOT startCapture(const char* sensorId, StatusCallback statusCallback,
                              ImageCallback imageCallback, uint32_t reserved) override;
    int CAP_SLOT stopCapture(const char* sensorId) override;
    int CAP_SLOT initialize(StatusCallback plugCallback) override;
    int CAP_SLOT finalize() override;
    const char* CAP_SLOT shortName() override;
    int CAP_SLOT reserved6(uint32_t, uint32_t) override;
    int CAP_SLOT reserved7(uint32_t) override;
    int CAP_SLOT reserved8(uint32_t, uint32_t) override;
    int CAP_SLOT reserved9(uint32_t, uint32_t) override;
    int CAP_SLOT reserved10(uint32_t, uint32_t) override;
    int CAP_SLOT reserved11(uint32_t, uint32_t) override;
    int CAP_SLOT reserved12(uint32_t, uint32_t) override;
    int CAP_SLOT reserved13(uint32_t, uint32_t) override;
    int CAP_SLOT reserved14(uint32_t, uint32_t) override;
    int CAP_SLOT reserved15(uint32_t, uint32_t) override;
    int CAP_SLOT reserved16(uint32_t, uint32_t) override;
    int CAP_SLOT reserved17(uint32_t, uint32_t) override;
    int CAP_SLOT reserved18(uint32_t, uint32_t) override;
    int CAP_SLOT reserved19(uint32_t, uint32_t) override;
    int CAP_SLOT reserved20(uint32_t, uint32_t, uint32_t) override;
    int CAP_SLOT reserved21(uint32_t, uint32_t, uint32_t) override;

    // The capture loop; runs on the capture thread from initialize to
    // finalize and returns 0.
    int run() override;

    // The one image buffer, shared by the process; handed to the host.
    static const unsigned char* imageBufferAddress();

    // Marks the time during which the load-time registration runs the host's
    // entry point. The loader's lock is held then, and the capture thread
    // cannot start, so no call may wait for it.
    static void setRegistering(bool registering);
    static bool isRegistering();

    // Test seam: how many calls are waiting for a start or a stop to end.
    int waitingCallsForTesting();
#if defined(CERTIS_TEST_SEAMS)
    // Test seam: whether the capture loop has ended (read under the lock, so
    // that what the loop did before its end is seen).
    bool loopEndedForTesting();
#endif

    // The lifecycle's states (Constants.h has them, with the table of every
    // transition; Lifecycle.h moves between them).
    using State = Lifecycle::State;

    // The loop's waits and the abort schedules of the stops, by what they
    // are for (see observeWaitsForTesting).
    enum class Wait {
        IdlePause,   // not capturing
        RetryPause,  // after a failed acquisition, the reader present
        AbsentPause, // after a failed acquisition, the reader absent
        StopBudget,  // a stop's or a start's retries of the abort
        StuckBudget, // a finalize's or slot 0's retries of the abort
        AbortBackoff // the longest gap between those retries
    };
#if defined(CERTIS_TEST_SEAMS)
    // Test seam: how often the row from `from` to `to` was taken, by any
    // object.
    static unsigned long transitionsTakenForTesting(State from, State to) {
        return Lifecycle::transitionsTakenForTesting(from, to);
    }
    // Test seam: told of every wait of the loop and of every abort schedule
    // and bound of a stop, with its constant.
    typedef void (*WaitObserver)(Wait wait, uint32_t milliseconds);
    static void observeWaitsForTesting(WaitObserver observer);
    // Test seam: from now on every wait and bound lasts its constant divided
    // by `divisor` (at least 1 ms), so that a test of a bound need not wait
    // the bound itself; 1 restores the constants. The observer above is
    // still told the constants.
    static void scaleWaitsForTesting(uint32_t divisor);
    // Test seam: called by initialize while it loads the reader (Starting,
    // with the lock released).
    typedef void (*StartingHook)(CertisAdapter* adapter);
    static void whileStartingForTesting(StartingHook hook);
#endif

  private:
    // Only slot 0 ends the object's life.
    ~CertisAdapter() override;

    // What the slots of the same names do (Slots.cpp); the slots trace their
    // calls and answers around these, when the trace is on.
    void* destroyBody(uint32_t flags);
    int startCaptureBody(const char* sensorId, StatusCallback statusCallback,
                         ImageCallback imageCallback);
    int stopCaptureBody(const char* sensorId);
    int initializeBody(StatusCallback plugCallback);
    int finalizeBody();

    // The reader library and the loop's wake signal, as one initialize made
    // them and one stop releases them.
    struct Resources {
        CertisLibrary* library;
        platform::WakeSignal* wake;
    };
    // Creates and loads the reader library and the wake signal; both null
    // when the library cannot be had. Calls into the reader's own code.
    static Resources acquireResources();
    // Clears the image buffer and closes, unloads and frees what `resources`
    // holds. Calls into the reader's own code.
    static void releaseResources(const Resources& resources);
    // Overwrites the image buffer with zeros.
    static void clearImageBuffer();

    // The capture loop's steps (CaptureLoop.cpp): probe, acquire, deliver,
    // end.
    void probe();
    bool acquire(uint32_t capture);
    void deliver(uint32_t capture);
    int end();
    void reportPlug(int event);
    void reportStatus(StatusCallback status, int event);
    bool mayCallHost() const;
    // The constant of `wait` (Constants.h).
    static constexpr uint32_t constantOf(Wait wait) {
        switch (wait) {
        case Wait::IdlePause:
        case Wait::AbsentPause:
            return CAP_IDLE_PAUSE_MS;
        case Wait::RetryPause:
            return CAP_RETRY_PAUSE_MS;
        case Wait::StopBudget:
            return CAP_STOP_RETRY_MS;
        case Wait::StuckBudget:
            return CAP_STUCK_READER_MS;
        case Wait::AbortBackoff:
            break;
        }
        return CAP_ABORT_BACKOFF_MAX_MS;
    }
    // How long `wait` lasts: its constant, which the test builds tell the
    // observer of and may scale.
#if defined(CERTIS_TEST_SEAMS)
    static uint32_t timeOf(Wait wait);
#else
    static constexpr uint32_t timeOf(Wait wait) {
        return constantOf(wait);
    }
#endif

    // Lifecycle helpers; "Locked" ones run with `lock` held.
    bool isCaptureThreadLocked() const;
    // Waits for a transitional state to end. False, without waiting, where no
    // wait is possible: on the capture thread or during registration. A loop
    // that ends itself but that the reader holds on to (or whose release an
    // abort made outside the lock holds up) past CAP_STUCK_READER_MS is left
    // stranded instead.
    bool waitForTransitionLocked();
    // Whether a stop that began at `began` may give up on the reader: the
    // bound has passed, the loop is in no host call, and the reader holds the
    // loop (it has not ended) or an abort made outside the lock.
    bool mayStrandLocked(uint32_t began) const;
    // Gives up on the reader: from a stop state to its Stranded twin, after
    // which whoever comes out of the reader last releases everything (the
    // loop as it ends, or the last abort made outside the lock). With the
    // loop out of the acquisition the image buffer is cleared now; while the
    // reader holds the acquisition it is the reader's, cleared once it lets
    // go.
    void strandLocked();
    // Leaves Running for `next`: stops the loop, ends the capture and wakes
    // the loop. Returns whether the reader needs an abort, which the caller
    // makes with the lock released.
    bool beginStopLocked(State next);
    // Retries the reader's abort until the loop is out of the acquisition of
    // `capture` (any when 0), within the time of `budget` of its own waiting
    // (see Aborts::retry), with the library as it is at each retry. The
    // library must be held for it.
    void retryAborts(uint32_t capture, Wait budget);
    // The loop's pause, which a wake ends early.
    void pause(Wait wait);
    // Ends the loop that beginStopLocked stopped: aborts until the loop is
    // out of its acquisition and joins it (with the lock released), waits
    // for the aborts made outside the lock, then finishes the stop. Past
    // CAP_STUCK_READER_MS on the reader (a loop it holds, or such an abort)
    // it strands the stop instead. Returns the status of finalize.
    int stopLoopLocked(platform::MutexLock& guard);
    // Ends a stop once the loop has ended and no abort made outside the lock
    // is in progress: releases the resources (with the lock released), moves
    // to Idle or Destroyed, and frees the object if a slot 0 asked for it.
    // Returns the status of finalize.
    int finishStopLocked(platform::MutexLock& guard);
    // Whether nobody is left in the reader of a stop that nobody waits for
    // (an Ending or Stranded state): the loop has ended and no abort made
    // outside the lock is in progress. Its release is then the caller's.
    bool releaseIsMineLocked() const;
    // After an abort made outside the lock (AbortOutsideLock, whose scope is
    // over): finishes the stop if this thread was the last one out of the
    // reader (releaseIsMineLocked). The object may be gone then: the caller
    // touches it no more, and leaves the lock to its guard.
    void leaveAfterAbortLocked(platform::MutexLock& guard);
    // Joins and releases a capture thread that ended itself after a finalize
    // during registration.
    void joinEndedThreadLocked();
    // Frees the object once the calls that wait for a transition are out.
    void endLifeLocked(platform::MutexLock& guard);
    // Destroys the object and frees it when bit 0 of `flags` is set.
    void endLife(uint32_t flags);

    // Constant from construction.
    const char* shortNameText;
    const char* sensorId;

    // Guarded by `lock`. `library`, `captureThread` and `wake` are set while
    // Running and in the stop states; in the Stopping states only the
    // stopping host thread releases them, in the Ending and Stranded states
    // whoever comes out of the reader last: the capture thread as it ends,
    // or the last abort made outside the lock (`aborts` counts those) once
    // the loop has ended. While Idle or Stranded, `captureThread` may still
    // hold a thread that ended itself, to be joined; it is null in a Stranded
    // state whose stop joined it before giving up on an abort.
    CertisLibrary* library;
    Thread* captureThread;
    platform::WakeSignal* wake;
    uint32_t destroyFlags; // of the slot 0 that a transition will complete
    int waiters;           // calls waiting for a transition to end
    bool loopEnded;        // the loop has left its passes (set by the loop)
    // The capture that an unplug ended, while the unplug callback runs: a
    // stop meanwhile answers as if it had come first.
    uint32_t unplugEnded;

    // Written by initialize, under `lock`, before it starts the capture
    // thread; read by the loop without the lock. Starting the thread
    // publishes it, and it does not change while the thread runs.
    StatusCallback plugCallback;

    // The loop's one stop flag: the loop keeps running while it is set. Set
    // by initialize before the thread starts, cleared by beginStopLocked.
    std::atomic<bool> loopRunning;
    // The active capture and the loop's acquisition, shared by the host's
    // threads and the loop without a lock; starts and stops under `lock`.
    CaptureHandshake handshake;
    // The reader's aborts for the loop's acquisition, one at a time, and
    // those in progress with the lock released.
    Aborts aborts;
    // Set by slot 0 from a callback, on the capture thread: from then on the
    // loop makes no further host calls, not even the rest of a bracket.
    std::atomic<bool> hostCallsEnded;

    // The capture loop's own: the reader's presence as it last saw it, and
    // whether the trace is on for this pass (the switch read once per pass).
    bool plugged;
    bool tracing;

    // Serialises the lifecycle operations. Never held while a host callback
    // runs, while the reader's code runs, or while a running capture thread
    // is joined.
    platform::Mutex lock;
    // Signalled when the state changes, a waiter is done, an abort made
    // outside the lock has returned, or the loop has ended.
    platform::Condition changed;
    // The state, under `lock`; it tells `changed` of every change.
    Lifecycle lifecycle;
};

#endif
