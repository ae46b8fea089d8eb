// The one capture plugin of this library: the Certis reader behind the
// host's CapturePlugin table. Its run() is the capture loop.
#ifndef CERTIS_PLUGIN_CERTISADAPTER_H
#define CERTIS_PLUGIN_CERTISADAPTER_H

#include "contract/CapturePlugin.h"
#include "platform/Platform.h"
#include "thread/Runnable.h"

#include <atomic>

class CertisLibrary;
class Thread;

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

    // How long the loop pauses between presence probes while not capturing,
    // and after a failed acquisition while the reader is absent.
    static const uint32_t idlePauseMs = 1000;
    // How long it pauses after a failed acquisition while the reader is there.
    static const uint32_t retryPauseMs = 50;

    // Marks the time during which the load-time registration runs the host's
    // entry point. The loader's lock is held then, and the capture thread
    // cannot start, so no call may wait for it.
    static void setRegistering(bool registering);

  private:
    // Only slot 0 ends the object's life.
    ~CertisAdapter() override;

    // The lifecycle, under `lock`. A stop is "in progress" in the four
    // middle states; calls from host threads that come during one wait for
    // its end and then answer as after it.
    //
    //   Idle     --initialize--> Running
    //   Running  --finalize, host thread--> Stopping
    //   Running  --slot 0, host thread--> StoppingToDestroy
    //   Running  --finalize during registration--> Ending
    //   Running  --slot 0 from a callback or during registration--> EndingToDestroy
    //   Stopping --slot 0--> StoppingToDestroy
    //   Ending   --slot 0--> EndingToDestroy
    //   Stopping, Ending                   --released--> Idle
    //   StoppingToDestroy, EndingToDestroy --released--> Destroyed, then freed
    //   Idle     --slot 0--> Destroyed, then freed
    //
    // In the Stopping states the host thread that stops joins the capture
    // thread and releases; in the Ending states nobody can join, so the
    // capture thread releases everything itself as it ends. In the ToDestroy
    // states the object goes once the calls that wait for the stop are out.
    enum class State {
        Idle,              // nothing loaded, no capture thread
        Running,           // the loop runs, watching or capturing
        Stopping,          // a host thread is ending the loop
        StoppingToDestroy, // the same, and the object goes afterwards
        Ending,            // the loop is ending itself
        EndingToDestroy,   // the same, and the loop frees the object
        Destroyed          // released for good; about to be freed
    };
    static bool isStopInProgress(State state);

    // The capture loop's steps: probe, acquire, deliver, end.
    void probe();
    bool acquire(uint32_t capture);
    void deliver(uint32_t capture);
    int end();
    void reportPlug(int event);
    bool mayCallHost() const;

    // Lifecycle helpers; "Locked" ones run with `lock` held.
    bool isCaptureThreadLocked() const;
    // Waits for a stop in progress to end. False, without waiting, where no
    // wait is possible: on the capture thread or during registration.
    bool waitForStopEndLocked();
    // Leaves Running for `next`: clears the flags, aborts, wakes the loop.
    void beginStopLocked(State next);
    // One call of the reader's abort, never two at once.
    void abortOnce();
    // Aborts until the loop is out of the acquisition of `capture` (of any
    // capture when 0), ever less often. Lock not held.
    void abortUntilOutOfAcquisition(uint32_t capture);
    // Waits until the loop has delivered the image of `capture` it may be
    // delivering. Lock not held.
    void waitUntilDelivered(uint32_t capture);
    // Ends the loop that beginStopLocked stopped: aborts, joins (with the lock
    // released) and finishes the stop. Returns the status of finalize.
    int stopLoopLocked(platform::MutexLock& guard);
    // Ends a stop: waits for the stopCaptures still inside, releases, and
    // frees the object if a slot 0 asked for it. Returns the status of finalize.
    int finishStopLocked(platform::MutexLock& guard);
    // Closes, unloads and releases the library and the signal, clears the
    // image buffer, and moves to `next`. The thread is the caller's business.
    void releaseLocked(State next);
    // Joins and releases a capture thread that ended itself after a finalize
    // during registration.
    void joinEndedThreadLocked();
    // Destroys the object and frees it when bit 0 of `flags` is set.
    void endLife(uint32_t flags);

    // Constant from construction.
    const char* shortNameText;
    const char* sensorId;

    // Guarded by `lock`. `library`, `captureThread` and `wake` are set while
    // not Idle; in the Stopping states only the stopping host thread, and in
    // the Ending states only the capture thread, releases them. While Idle,
    // `captureThread` may still hold a thread that ended itself, to be joined.
    CertisLibrary* library;
    Thread* captureThread;
    platform::WakeSignal* wake;
    StatusCallback plugCallback; // also read by the loop, published by the thread start
    uint32_t lastCapture;        // the number the latest capture was given
    uint32_t destroyFlags;       // of the slot 0 that the stop will complete
    int stopsInProgress;         // stopCaptures waiting with the lock released
    int stopWaiters;             // calls waiting for a stop in progress to end

    // Written under `lock`, read by the loop without it.
    std::atomic<State> state;
    // The loop's one stop flag: set exactly while Running.
    std::atomic<bool> initialized;
    // The number of the active capture, 0 when none. startCapture sets it
    // after storing the callbacks, which it thereby publishes.
    std::atomic<uint32_t> capturing;
    std::atomic<StatusCallback> statusCallback;
    std::atomic<ImageCallback> imageCallback;

    // Written by the loop, read by stopCapture and finalize: the capture
    // whose acquisition or delivery is under way, 0 when none.
    std::atomic<uint32_t> acquiring;
    std::atomic<uint32_t> delivering;
    // stopCaptures waiting for a delivery; the loop wakes them only then.
    std::atomic<int> deliveryWaiters;
    // Set by slot 0 from a callback, on the capture thread: from then on the
    // loop makes no further host calls, not even the rest of a bracket.
    std::atomic<bool> hostCallsEnded;

    // The capture loop's own.
    bool plugged;

    // Serialises the lifecycle operations. Never held while a host callback
    // runs or while the capture thread is joined.
    platform::Mutex lock;
    // Taken around each call of the reader's abort, inside `lock` or alone.
    platform::Mutex abortLock;
    // Signalled when the state leaves a stop, a stopCapture or a waiter is
    // done, or a delivery that someone waits for has ended.
    platform::Condition changed;
};

#endif
