// The plugin's slots: each traces its call and answer around its body, while
// the trace is on; the bodies, and the slots the plugin does not support. The
// steps they share with the capture loop are in CertisAdapter.cpp.
#include "plugin/CertisAdapter.h"

#include "thread/Thread.h"
#include "trace/Trace.h"

#include <new>
#include <string.h>

namespace {

#if defined(CERTIS_TEST_SEAMS)
std::atomic<CertisAdapter::StartingHook> startingHook{nullptr};
#endif

int unsupported(uint32_t slot, int count, uint32_t first, uint32_t second = 0, uint32_t third = 0) {
    if (!trace::on())
        return CAP_ERROR_NOT_SUPPORTED;
    const uint64_t began =
        count == 1   ? trace::line<trace::words::unsupportedBegins1>(slot, first)
        : count == 2 ? trace::line<trace::words::unsupportedBegins2>(slot, first, second)
                     : trace::line<trace::words::unsupportedBegins3>(slot, first, second, third);
    trace::line<trace::words::unsupportedReturns>(slot, CAP_ERROR_NOT_SUPPORTED, began);
    return CAP_ERROR_NOT_SUPPORTED;
}

} // namespace

#if defined(CERTIS_TEST_SEAMS)
void CertisAdapter::whileStartingForTesting(StartingHook hook) {
    startingHook.store(hook);
}
#endif

// --- The slots, traced ------------------------------------------------------------

void* CertisAdapter::destroy(uint32_t flags) {
    if (!trace::on())
        return destroyBody(flags);
    const uint64_t began = trace::line<trace::words::destroyBegins>(flags);
    // The object may be gone now: only the answer is traced.
    void* answer = destroyBody(flags);
    trace::line<trace::words::slotReturnsAddress>("destroy", answer, began);
    return answer;
}

int CertisAdapter::startCapture(const char* id, StatusCallback newStatusCallback,
                                ImageCallback newImageCallback, uint32_t reserved) {
    if (!trace::on())
        return startCaptureBody(id, newStatusCallback, newImageCallback);
    const uint64_t began = trace::line<trace::words::startCaptureBegins>(
        id, trace::address(newStatusCallback), trace::address(newImageCallback), reserved);
    const int answer = startCaptureBody(id, newStatusCallback, newImageCallback);
    trace::line<trace::words::slotReturns>("startCapture", answer, began);
    return answer;
}

int CertisAdapter::stopCapture(const char* id) {
    if (!trace::on())
        return stopCaptureBody(id);
    const uint64_t began = trace::line<trace::words::slotBeginsWithId>("stopCapture", id);
    const int answer = stopCaptureBody(id);
    trace::line<trace::words::slotReturns>("stopCapture", answer, began);
    return answer;
}

int CertisAdapter::initialize(StatusCallback newPlugCallback) {
    // The trace's switch is read here, and never while the plugin registers,
    // when the loader's lock is held and no file may be opened (the capture
    // thread reads it then, once the load is over).
    if (!isRegistering())
        trace::start();
    if (!trace::on())
        return initializeBody(newPlugCallback);
    const uint64_t began =
        trace::line<trace::words::initializeBegins>(trace::address(newPlugCallback));
    const int answer = initializeBody(newPlugCallback);
    trace::line<trace::words::slotReturns>("initialize", answer, began);
    return answer;
}

int CertisAdapter::finalize() {
    if (!trace::on())
        return finalizeBody();
    const uint64_t began = trace::line<trace::words::slotBegins>("finalize");
    const int answer = finalizeBody();
    trace::line<trace::words::slotReturns>("finalize", answer, began);
    return answer;
}

const char* CertisAdapter::shortName() {
    if (trace::on())
        trace::line<trace::words::slotReturnsText>(
            "shortName", shortNameText, trace::line<trace::words::slotBegins>("shortName"));
    return shortNameText;
}

// --- Their bodies -----------------------------------------------------------------

void* CertisAdapter::destroyBody(uint32_t flags) {
    platform::MutexLock guard(lock);
    const bool onCaptureThread = isCaptureThreadLocked();
    if (onCaptureThread)
        hostCallsEnded.store(true); // from a callback: no further host calls
    // Nobody may wait for the capture thread on itself or during registration.
    const bool mayWait = !onCaptureThread && !isRegistering();
    for (;;) {
        switch (lifecycle.state()) {
        case State::Destroyed:
        case State::StartingToDestroy:
        case State::StoppingToDestroy:
        case State::EndingToDestroy:
        case State::StrandedToDestroy:
            return this; // a second slot 0: the first one ends the object
        case State::Stranded:
            // Nobody can wait for a reader that holds on: the loop frees the
            // object once it lets go.
            destroyFlags = flags;
            lifecycle.moveTo(State::StrandedToDestroy);
            return this;
        case State::Idle:
            joinEndedThreadLocked();
            destroyFlags = flags;
            endLifeLocked(guard);
            return this;
        case State::Running: {
            destroyFlags = flags;
            if (!mayWait) {
                // The loop ends the object's life as it ends.
                CertisLibrary* reader = library;
                if (beginStopLocked(State::EndingToDestroy)) {
                    {
                        AbortOutsideLock outside(aborts, guard, changed);
                        aborts.abortStale(reader);
                    }
                    leaveAfterAbortLocked(guard);
                }
                return this;
            }
            // Finalized first, then gone, by this call itself.
            beginStopLocked(State::StoppingToDestroy);
            stopLoopLocked(guard);
            return this;
        }
        case State::Starting:
        case State::Stopping:
        case State::Ending:
            if (mayWait) {
                // Once the transition is over, as in the state it led to.
                waitForTransitionLocked();
                continue;
            }
            destroyFlags = flags;
            lifecycle.moveTo(lifecycle.toDestroy());
            return this;
        }
    }
}

int CertisAdapter::startCaptureBody(const char* id, StatusCallback newStatusCallback,
                                    ImageCallback newImageCallback) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    if (lifecycle.state() != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (handshake.active() != 0)
        return CAP_ERROR_ALREADY_CAPTURING;
    handshake.start(newStatusCallback, newImageCallback);
    unplugEnded = 0; // a stop from now on is this capture's
    platform::raiseWakeSignal(wake);
    // The acquisition of a stopped capture may still be waiting in the
    // reader, every abort of its stop having come too early: it would take
    // this capture's first finger. From a callback the loop is in none.
    const uint32_t stale = handshake.staleAcquisition();
    if (stale == 0)
        return CAP_OK;
    CertisLibrary* reader = library;
    {
        AbortOutsideLock outside(aborts, guard, changed);
        aborts.abortStale(reader);
        retryAborts(stale, Wait::StopBudget);
    }
    // The object may be gone now.
    leaveAfterAbortLocked(guard);
    return CAP_OK;
}

int CertisAdapter::stopCaptureBody(const char* id) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    // During a stop the capture has already ended: the answer is the one
    // after it, at once, since waiting would wait for the loop's callbacks.
    if (lifecycle.state() != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    // From here on no bracket of this capture begins.
    const uint32_t capture = handshake.stop();
    if (capture == 0) {
        // While the unplug callback runs, the capture it ended is still the
        // host's to stop, once: the loop is in the callback, so no abort.
        const bool endedByUnplug = unplugEnded != 0;
        unplugEnded = 0;
        return endedByUnplug ? CAP_OK : CAP_ERROR_NOT_CAPTURING;
    }
    CertisLibrary* reader = library;
    platform::WakeSignal* signal = wake;
    const bool fromLoop = isCaptureThreadLocked();
    // The reader is called with the lock released; the count keeps a stop
    // from releasing the library meanwhile.
    {
        AbortOutsideLock outside(aborts, guard, changed);
        platform::raiseWakeSignal(signal); // ends a pause after a failed acquisition
        aborts.abortStale(reader);
        // From a callback the loop, which this thread runs, is in no
        // acquisition. Otherwise a few retries, for an abort that came before
        // the acquisition waited, but never a wait on a reader that ignores
        // them.
        if (!fromLoop)
            retryAborts(capture, Wait::StopBudget);
    }
    // A finalize or slot 0 may have given up on this abort meanwhile and
    // left the release to it: the object may be gone now.
    leaveAfterAbortLocked(guard);
    return CAP_OK;
}

int CertisAdapter::initializeBody(StatusCallback newPlugCallback) {
    platform::MutexLock guard(lock);
    // After a transition in progress on another thread; where that cannot be
    // waited for, the plugin is still taken. While the reader holds on to a
    // stranded loop, it cannot be used.
    if (!waitForTransitionLocked())
        return CAP_ERROR_ALREADY_INITIALIZED;
    if (lifecycle.isStranded())
        return CAP_ERROR_LIBRARY;
    if (lifecycle.state() != State::Idle)
        return CAP_ERROR_ALREADY_INITIALIZED;
    joinEndedThreadLocked();
    plugCallback = newPlugCallback;
    lifecycle.moveTo(State::Starting);

    // Loading runs the reader library's own start-up code: not under the lock.
    guard.unlock();
#if defined(CERTIS_TEST_SEAMS)
    if (StartingHook hook = startingHook.load())
        hook(this);
#endif
    Resources made = acquireResources();
    guard.lock();
    int result = made.library != nullptr ? CAP_OK : CAP_ERROR_LIBRARY;
    if (made.library != nullptr && lifecycle.state() == State::Starting) {
        result = CAP_ERROR_THREAD;
        if (made.wake != nullptr) {
            library = made.library;
            wake = made.wake;
            // Cleared here rather than by the loop, so that a capture started
            // right after this call returns is not dropped when the loop begins.
            handshake.reset();
            loopEnded = false;
            unplugEnded = 0;
            loopRunning.store(true);
            // The loop may call the host, and the host this plugin, before
            // this call returns; those calls wait for the lock, and find the
            // plugin Running.
            captureThread = new (std::nothrow) Thread(this);
            if (captureThread != nullptr && captureThread->start()) {
                lifecycle.moveTo(State::Running);
                return CAP_OK;
            }
            loopRunning.store(false);
            delete captureThread;
            captureThread = nullptr;
            library = nullptr;
            wake = nullptr;
        }
    }
    // Undone as a stop would, with the lock released around the reader.
    if (made.library != nullptr || made.wake != nullptr) {
        guard.unlock();
        releaseResources(made);
        guard.lock();
    }
    if (lifecycle.state() == State::StartingToDestroy) {
        endLifeLocked(guard); // a slot 0 came meanwhile and could not wait
        return result;
    }
    lifecycle.moveTo(State::Idle);
    return result;
}

int CertisAdapter::finalizeBody() {
    platform::MutexLock guard(lock);
    if (lifecycle.isStopInProgress()) {
        // One answer after a stop: the one it would give once it has ended.
        waitForTransitionLocked();
        return CAP_ERROR_NOT_INITIALIZED;
    }
    if (lifecycle.state() != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (isCaptureThreadLocked())
        return CAP_ERROR_CAPTURE_THREAD;
    if (isRegistering()) {
        // The capture thread cannot run before the load is over; it ends
        // itself then and releases everything.
        CertisLibrary* reader = library;
        if (beginStopLocked(State::Ending)) {
            {
                AbortOutsideLock outside(aborts, guard, changed);
                aborts.abortStale(reader);
            }
            leaveAfterAbortLocked(guard);
        }
        return CAP_OK;
    }
    beginStopLocked(State::Stopping);
    return stopLoopLocked(guard);
}

// --- The slots the plugin does not support ---------------------------------------

int CertisAdapter::reserved6(uint32_t first, uint32_t second) {
    return unsupported(6, 2, first, second);
}
int CertisAdapter::reserved7(uint32_t first) {
    return unsupported(7, 1, first);
}
int CertisAdapter::reserved8(uint32_t first, uint32_t second) {
    return unsupported(8, 2, first, second);
}
int CertisAdapter::reserved9(uint32_t first, uint32_t second) {
    return unsupported(9, 2, first, second);
}
int CertisAdapter::reserved10(uint32_t first, uint32_t second) {
    return unsupported(10, 2, first, second);
}
int CertisAdapter::reserved11(uint32_t first, uint32_t second) {
    return unsupported(11, 2, first, second);
}
int CertisAdapter::reserved12(uint32_t first, uint32_t second) {
    return unsupported(12, 2, first, second);
}
int CertisAdapter::reserved13(uint32_t first, uint32_t second) {
    return unsupported(13, 2, first, second);
}
int CertisAdapter::reserved14(uint32_t first, uint32_t second) {
    return unsupported(14, 2, first, second);
}
int CertisAdapter::reserved15(uint32_t first, uint32_t second) {
    return unsupported(15, 2, first, second);
}
int CertisAdapter::reserved16(uint32_t first, uint32_t second) {
    return unsupported(16, 2, first, second);
}
int CertisAdapter::reserved17(uint32_t first, uint32_t second) {
    return unsupported(17, 2, first, second);
}
int CertisAdapter::reserved18(uint32_t first, uint32_t second) {
    return unsupported(18, 2, first, second);
}
int CertisAdapter::reserved19(uint32_t first, uint32_t second) {
    return unsupported(19, 2, first, second);
}
int CertisAdapter::reserved20(uint32_t first, uint32_t second, uint32_t third) {
    return unsupported(20, 3, first, second, third);
}
int CertisAdapter::reserved21(uint32_t first, uint32_t second, uint32_t third) {
    return unsupported(21, 3, first, second, third);
}
