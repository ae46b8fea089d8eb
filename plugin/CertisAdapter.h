// The one capture plugin of this library: the Certis reader behind the
// host's CapturePlugin table. Its run() is the capture loop.
#ifndef CERTIS_PLUGIN_CERTISADAPTER_H
#define CERTIS_PLUGIN_CERTISADAPTER_H

#include "contract/CapturePlugin.h"
#include "platform/Platform.h"
#include "plugin/CaptureHandshake.h"
#include "thread/Runnable.h"

#include <atomic>

class CertisLibrary;
class Thread;

// The image as the host is given it: 300 x 428 bytes at 500 ppi, always.
constexpr int CAP_IMAGE_WIDTH = 300;
constexpr int CAP_IMAGE_HEIGHT = 428;
constexpr int CAP_IMAGE_RESOLUTION = 500;

// How long the loop pauses between presence probes while not capturing, and
// after a failed acquisition while the reader is absent.
constexpr uint32_t CAP_IDLE_PAUSE_MS = 1000;
// How long it pauses after a failed acquisition while the reader is there.
constexpr uint32_t CAP_RETRY_PAUSE_MS = 50;
// How long stopCapture goes on retrying the reader's abort, not counting the
// abort calls themselves, before it answers.
constexpr uint32_t CAP_STOP_RETRY_MS = 40;
// The longest gap between the aborts of a finalize or slot 0 that waits for
// a reader which ignores them.
constexpr uint32_t CAP_ABORT_BACKOFF_MAX_MS = 50;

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

  private:
    // Only slot 0 ends the object's life.
    ~CertisAdapter() override;

    // The lifecycle, under `lock`. Calls from host threads that come during
    // a transitional state (Starting, or one of the four stop states) and
    // must wait for its outcome wait for its end and then answer as after it.
    //
    // In the Stopping states the host thread that stops joins the capture
    // thread and releases; in the Ending states nobody can join, so the
    // capture thread releases everything itself as it ends. A slot 0 on a
    // host thread that can wait never turns a state into a ToDestroy one: it
    // waits for the end of the transition and then ends the object itself,
    // joining the capture thread first, so that nothing of the plugin holds
    // the module once it returns.
    enum class State {
        Idle,              // nothing loaded, no capture thread
        Starting,          // initialize loads the reader, the lock released
        StartingToDestroy, // the same, and the object goes afterwards
        Running,           // the loop runs, watching or capturing
        Stopping,          // a host thread is ending the loop
        StoppingToDestroy, // the same, and the object goes afterwards
        Ending,            // the loop is ending itself
        EndingToDestroy,   // the same, and the loop frees the object
        Destroyed          // released for good; about to be freed
    };
    // Every transition there is; moveTo() allows no other.
    struct Transition {
        State from, to;
    };
    static constexpr Transition transitions[] = {
        {State::Idle, State::Starting},               // initialize
        {State::Idle, State::Destroyed},              // slot 0
        {State::Starting, State::Running},            // the reader loaded and the thread started
        {State::Starting, State::Idle},               // the load or the thread start failed
        {State::Starting, State::StartingToDestroy},  // slot 0 that cannot wait
        {State::StartingToDestroy, State::Destroyed}, // the start undone
        {State::Running, State::Stopping},            // finalize on a host thread
        {State::Running, State::StoppingToDestroy},   // slot 0 on a host thread
        {State::Running, State::Ending},              // finalize during registration
        {State::Running, State::EndingToDestroy}, // slot 0 from a callback or during registration
        {State::Stopping, State::StoppingToDestroy},  // slot 0 that cannot wait
        {State::Ending, State::EndingToDestroy},      // slot 0 that cannot wait
        {State::Stopping, State::Idle},               // released
        {State::Ending, State::Idle},                 // released
        {State::StoppingToDestroy, State::Destroyed}, // released
        {State::EndingToDestroy, State::Destroyed},   // released
    };
    static bool isAllowed(State from, State to);
    static bool isStopInProgress(State state);
    static bool isTransitional(State state);
    static State toDestroy(State state);
    // The one way the state changes: checked against the table (in builds
    // with assertions), and waiters told.
    void moveTo(State next);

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
    bool mayCallHost() const;

    // Lifecycle helpers; "Locked" ones run with `lock` held.
    bool isCaptureThreadLocked() const;
    // Waits for a transitional state to end. False, without waiting, where no
    // wait is possible: on the capture thread or during registration.
    bool waitForTransitionLocked();
    // Leaves Running for `next`: stops the loop, ends the capture and wakes
    // the loop. Returns whether the reader needs an abort, which the caller
    // makes with the lock released.
    bool beginStopLocked(State next);
    // One call of the reader's abort, unless another thread is making one:
    // the reader gets one abort at a time. Returns whether it made the call.
    bool tryAbort(CertisLibrary* reader);
    static bool tryAbortOf(void* adapter);
    // An abort made with the lock released by a thread that does not end
    // the stop: counted, so that no stop releases the library under it.
    void abortOutsideLocked(platform::MutexLock& guard, CertisLibrary* reader);
    // Ends the loop that beginStopLocked stopped: aborts until the loop is
    // out of its acquisition and joins it (with the lock released), then
    // finishes the stop. Returns the status of finalize.
    int stopLoopLocked(platform::MutexLock& guard);
    // Ends a stop once the loop is out: releases the resources (with the lock
    // released), moves to Idle or Destroyed, and frees the object if a slot 0
    // asked for it. Returns the status of finalize.
    int finishStopLocked(platform::MutexLock& guard);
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
    // stopping host thread, and in the Ending states only the capture thread,
    // releases them, once no abort made outside the lock is in progress.
    // While Idle, `captureThread` may still hold a thread that ended itself,
    // to be joined.
    CertisLibrary* library;
    Thread* captureThread;
    platform::WakeSignal* wake;
    uint32_t destroyFlags; // of the slot 0 that a transition will complete
    int abortsOutside;     // aborts in progress with the lock released
    int waiters;           // calls waiting for a transition to end

    // Written by initialize, under `lock`, before it starts the capture
    // thread; read by the loop without the lock. Starting the thread
    // publishes it, and it does not change while the thread runs.
    StatusCallback plugCallback;

    // Written under `lock` (through moveTo), read without it by the loop's
    // end and by waiters.
    std::atomic<State> state;
    // The loop's one stop flag: the loop keeps running while it is set. Set
    // by initialize before the thread starts, cleared by beginStopLocked.
    std::atomic<bool> loopRunning;
    // The active capture and the loop's acquisition, shared by the host's
    // threads and the loop without a lock; starts and stops under `lock`.
    CaptureHandshake handshake;
    // Set while a thread is inside the reader's abort.
    std::atomic<bool> aborting;
    // Set by slot 0 from a callback, on the capture thread: from then on the
    // loop makes no further host calls, not even the rest of a bracket.
    std::atomic<bool> hostCallsEnded;

    // The capture loop's own: the reader's presence as it last saw it.
    bool plugged;

    // Serialises the lifecycle operations. Never held while a host callback
    // runs, while the reader's code runs, or while a running capture thread
    // is joined.
    platform::Mutex lock;
    // Signalled when the state changes, a waiter is done, or an abort made
    // outside the lock has returned.
    platform::Condition changed;
};

#endif
