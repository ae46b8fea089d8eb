// The capture loop: runs on the plugin's capture thread from initialize to
// finalize. One stop flag (loopRunning) checked at the top of each pass; each
// pass probes the reader, reports a change of presence, and while a capture
// is active acquires one image and delivers it in one bracket (11, image,
// 10). The slots that start and stop it are in Slots.cpp, the steps of its
// stop in CertisAdapter.cpp.
#include "platform/Memory.h"
#include "platform/Time.h"
#include "plugin/CertisAdapter.h"

#include "library/CertisLibrary.h"
#include "library/ForeignCall.h"
#include "trace/Trace.h"

namespace {

// The only image storage: filled in place by the reader, handed to the host
// by pointer, overwritten by the next acquisition, cleared when the plugin
// stops and after an acquisition that brought no image.
alignas(64) unsigned char imageBuffer[CERTIS_IMAGE_BYTES];

} // namespace

const unsigned char* CertisAdapter::imageBufferAddress() {
    return imageBuffer;
}

void CertisAdapter::clearImageBuffer() {
    platform::clearMemory(imageBuffer, sizeof imageBuffer);
}

int CertisAdapter::run() {
    // For an initialize made while the plugin registered, which could not
    // open the trace (otherwise it is open already, or off): here, once the
    // load is over. On Windows this thread runs only then; elsewhere it may
    // run while the host's entry point does.
    bool traceToStart = isRegistering();
    if (!traceToStart)
        trace::start();
    if (trace::on())
        trace::line<trace::words::captureThreadBegins>();
    plugged = false;
    while (loopRunning.load(std::memory_order_acquire)) {
        if (traceToStart && !isRegistering()) {
            traceToStart = false;
            trace::start();
        }
        // The trace's one cost per pass while it is off.
        tracing = trace::on();
        probe();
        const uint32_t capture = handshake.active();
        if (capture == 0)
            pause(Wait::IdlePause);
        else if (acquire(capture))
            deliver(capture); // and on at once: no pause after an image
        else if (handshake.active() == capture && plugged)
            pause(Wait::RetryPause);
        else if (handshake.active() == capture)
            pause(Wait::AbsentPause);
    }
    const bool tracedEnd = trace::on();
    // The object may be gone once end() returns.
    const int result = end();
    if (tracedEnd)
        trace::line<trace::words::captureThreadEnds>();
    return result;
}

void CertisAdapter::pause(Wait wait) {
    platform::waitWakeSignal(wake, timeOf(wait));
}

void CertisAdapter::reportPlug(int event) {
    if (plugCallback == nullptr)
        return;
    if (!tracing) {
        foreign::call(plugCallback, sensorId, event);
        return;
    }
    const uint64_t began = trace::line<trace::words::callbackBegins>("plug", event);
    foreign::call(plugCallback, sensorId, event);
    trace::line<trace::words::callbackReturns>("plug", began);
}

bool CertisAdapter::mayCallHost() const {
    // Set on this very thread, when slot 0 comes from a callback.
    return !hostCallsEnded.load(std::memory_order_relaxed);
}

void CertisAdapter::probe() {
    int32_t heatingOn = 0;
    const bool present = certisIsPresent(library->getHeating(&heatingOn, tracing));
    if (present == plugged)
        return;
    // Once stopping, no more events.
    handshake.enterHostCall();
    if (!loopRunning.load()) {
        handshake.leaveHostCall();
        return;
    }
    plugged = present;
    if (present) {
        reportPlug(CAP_EVENT_PLUG);
    } else {
        // An unplug ends the active capture before the host hears of it, so
        // that a startCapture made on the news (inside the callback or on
        // another thread) starts a new capture, which acquires once the
        // reader is back. A stop of the ended capture meanwhile answers 0.
        {
            platform::MutexLock guard(lock);
            unplugEnded = handshake.stop();
        }
        reportPlug(CAP_EVENT_UNPLUG);
        platform::MutexLock guard(lock);
        unplugEnded = 0;
    }
    handshake.leaveHostCall();
}

bool CertisAdapter::acquire(uint32_t capture) {
    int32_t buffersize = CERTIS_IMAGE_BYTES;
    int32_t result = 0;
    const bool called = handshake.beginAcquisition(capture);
    if (called)
        result = library->getFingerprint(imageBuffer, &buffersize, 0, 0, 0, 0, 0, tracing);
    // The reader's success code means a whole image; what it leaves in
    // buffersize is not read.
    const bool acquired = result == CERTIS_OK;
    // No fingerprint outlives a failed acquisition. Cleared while the
    // acquisition is still announced, where a stop that gives up on the
    // reader sees it; when the reader was not called, only while the loop
    // runs: after a finalize's or slot 0's stop the loop's end (or that
    // stop, if it gives up first) clears it, never both at once.
    if (!acquired && (called || loopRunning.load()))
        clearImageBuffer();
    handshake.endAcquisition();
    return acquired;
}

void CertisAdapter::deliver(uint32_t capture) {
    StatusCallback status = nullptr;
    ImageCallback image = nullptr;
    handshake.enterHostCall();
    if (!handshake.beginDelivery(capture, status, image)) {
        // Stopped while the acquisition ended: nobody's image. Cleared inside
        // the host call and only while the loop runs, as in acquire.
        if (loopRunning.load())
            clearImageBuffer();
        handshake.leaveHostCall();
        return;
    }
    // A bracket once begun stays whole, unless slot 0 came from one of these
    // callbacks: then the plugin makes no further host calls.
    if (status != nullptr)
        reportStatus(status, CAP_EVENT_FINGER_DOWN);
    if (image != nullptr && mayCallHost()) {
        uint64_t began = 0;
        if (tracing)
            began = trace::line<trace::words::imageCallbackBegins>(
                CAP_IMAGE_WIDTH, CAP_IMAGE_HEIGHT, CAP_IMAGE_RESOLUTION, CAP_IMAGE_RESOLUTION,
                &imageBuffer[0]);
        foreign::call(image, sensorId, CAP_IMAGE_WIDTH, CAP_IMAGE_HEIGHT, imageBuffer,
                      CAP_IMAGE_RESOLUTION, CAP_IMAGE_RESOLUTION);
        if (tracing)
            trace::line<trace::words::callbackReturns>("image", began);
    }
    if (status != nullptr && mayCallHost())
        reportStatus(status, CAP_EVENT_FINGER_UP);
    handshake.leaveHostCall();
}

void CertisAdapter::reportStatus(StatusCallback status, int event) {
    if (!tracing) {
        foreign::call(status, sensorId, event);
        return;
    }
    const uint64_t began = trace::line<trace::words::callbackBegins>("status", event);
    foreign::call(status, sensorId, event);
    trace::line<trace::words::callbackReturns>("status", began);
}

int CertisAdapter::end() {
    plugged = false;
    // A stop during registration is finished here, but only once the load is
    // over: releasing the library may need the loader, which the registering
    // thread holds.
    while (CertisAdapter::isRegistering())
        platform::sleepMs(1);
    platform::MutexLock guard(lock);
    handshake.stop();
    loopEnded = true;
    // Out of the reader for good: no fingerprint waits for the release, which
    // another thread's abort may hold up for as long as the reader keeps it.
    clearImageBuffer();
    changed.notifyAll(); // a stop that waits for the loop may join it now
    // A host thread joins this thread and releases; where nobody can join it,
    // it releases everything from here, unless an abort made outside the
    // lock still uses the library: that thread releases as it comes out.
    // After a finalize the next initialize or slot 0 joins this thread; after
    // a slot 0 it goes unjoined.
    if (releaseIsMineLocked())
        finishStopLocked(guard);
    return 0;
}
