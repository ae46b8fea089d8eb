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

    // How long the loop pauses between presence probes while not capturing.
    static const uint32_t idlePauseMs = 1000;

  private:
    // Only slot 0 ends the object's life.
    ~CertisAdapter() override;

    // The lifecycle as the lock sees it. `initialized` is set exactly while
    // Running; Stopping lasts from the moment finalize (or a destroy)
    // clears it until the thread has been joined and everything released.
    enum class Phase { Idle, Running, Stopping };

    bool isCaptureThreadLocked() const;
    // Clears the flags, aborts an acquisition and wakes the loop. Lock held.
    void beginStopLocked();
    // Aborts until the loop has left the acquisition, then joins the thread.
    // Lock not held.
    void waitForLoopEnd();
    // Closes, unloads and releases the library, the thread and the signal.
    void releaseLocked();
    // Destroys the object and frees it when bit 0 of `flags` is set.
    void endLife(uint32_t flags);
    void reportPlug(int event);

    CertisLibrary* library;
    Thread* captureThread;
    const char* shortNameText;
    const char* sensorId;
    std::atomic<bool> capturing;
    std::atomic<bool> initialized;
    bool plugged;
    StatusCallback plugCallback;
    std::atomic<StatusCallback> statusCallback;
    std::atomic<ImageCallback> imageCallback;

    // Serialises the lifecycle operations. Never held while a host callback
    // runs or while the capture thread is joined.
    platform::Mutex lock;
    platform::Condition idleAgain;
    Phase phase;
    // Ends the idle pause early for finalize and startCapture.
    platform::WakeSignal* wake;
    // Set while the loop is in (or about to enter) an acquisition.
    std::atomic<bool> acquiring;
    // Slot 0 was called on the capture thread: the loop ends the object's
    // life itself (destroyAtLoopEnd), or the finalize in progress does
    // (destroyAfterStop).
    bool destroyAtLoopEnd;
    bool destroyAfterStop;
    // Either of the two; read by the loop, written on the capture thread.
    bool destroyedFromCallback;
    uint32_t destroyFlags;
};

#endif
