// The plugin's slots and its lifecycle. The capture loop is in CaptureLoop.cpp.
#include "plugin/CertisAdapter.h"

#include "library/CertisLibrary.h"
#include "thread/Thread.h"

#include <assert.h>
#include <new>
#include <string.h>

namespace {

const char shortNameConstant[] = "Cert";
const char sensorIdConstant[] = "Certis";

// Set while the load-time registration runs the host's entry point.
std::atomic<bool> registering{false};

} // namespace

static_assert(CAP_IMAGE_WIDTH * CAP_IMAGE_HEIGHT == CERTIS_IMAGE_BYTES,
              "the host is given the image the reader fills");

CertisAdapter::CertisAdapter()
    : shortNameText(shortNameConstant), sensorId(sensorIdConstant), library(nullptr),
      captureThread(nullptr), wake(nullptr), destroyFlags(0), abortsOutside(0), waiters(0),
      plugCallback(nullptr), state(State::Idle), loopRunning(false), aborting(false),
      hostCallsEnded(false), plugged(false) {}

CertisAdapter::~CertisAdapter() {}

void CertisAdapter::setRegistering(bool value) {
    registering.store(value);
}

bool CertisAdapter::isRegistering() {
    return registering.load();
}

int CertisAdapter::waitingCallsForTesting() {
    platform::MutexLock guard(lock);
    return waiters;
}

// --- States --------------------------------------------------------------------

bool CertisAdapter::isAllowed(State from, State to) {
    for (const Transition& transition : transitions)
        if (transition.from == from && transition.to == to)
            return true;
    return false;
}

bool CertisAdapter::isStopInProgress(State state) {
    switch (state) {
    case State::Stopping:
    case State::StoppingToDestroy:
    case State::Ending:
    case State::EndingToDestroy:
        return true;
    case State::Idle:
    case State::Starting:
    case State::StartingToDestroy:
    case State::Running:
    case State::Destroyed:
        return false;
    }
    return false;
}

bool CertisAdapter::isTransitional(State state) {
    return state == State::Starting || state == State::StartingToDestroy || isStopInProgress(state);
}

CertisAdapter::State CertisAdapter::toDestroy(State state) {
    switch (state) {
    case State::Idle:
        return State::Destroyed;
    case State::Starting:
        return State::StartingToDestroy;
    case State::Stopping:
        return State::StoppingToDestroy;
    case State::Ending:
        return State::EndingToDestroy;
    case State::Running:
    case State::StartingToDestroy:
    case State::StoppingToDestroy:
    case State::EndingToDestroy:
    case State::Destroyed:
        break;
    }
    return state;
}

void CertisAdapter::moveTo(State next) {
    assert(isAllowed(state, next) && "a transition missing from the table");
    state = next;
    changed.notifyAll();
}

// --- Resources -------------------------------------------------------------------

CertisAdapter::Resources CertisAdapter::acquireResources() {
    Resources made{new (std::nothrow) CertisLibrary, nullptr};
    if (made.library != nullptr &&
        (!made.library->setPath(CERTIS_LIBRARY_FILE_NAME) || !made.library->load(0))) {
        // Never loaded, so there is nothing to close: the destructor's
        // forced unload resets the count and forgets the path.
        delete made.library;
        made.library = nullptr;
    }
    if (made.library != nullptr)
        made.wake = platform::createWakeSignal();
    return made;
}

void CertisAdapter::releaseResources(const Resources& resources) {
    // No fingerprint outlives the plugin's use of the reader.
    clearImageBuffer();
    if (resources.library != nullptr) {
        resources.library->closeDll();
        resources.library->unload();
        delete resources.library;
    }
    platform::destroyWakeSignal(resources.wake);
}

// --- Lifecycle helpers ---------------------------------------------------------

bool CertisAdapter::isCaptureThreadLocked() const {
    return captureThread != nullptr && captureThread->isCurrent();
}

bool CertisAdapter::waitForTransitionLocked() {
    if (!isTransitional(state))
        return true;
    // The capture thread would wait for itself; during registration the
    // thread that ends the transition may not be able to run yet.
    if (registering.load() || isCaptureThreadLocked())
        return false;
    ++waiters;
    while (isTransitional(state))
        changed.wait(lock);
    --waiters;
    changed.notifyAll(); // whoever frees the object waits for the waiters
    return true;
}

bool CertisAdapter::beginStopLocked(State next) {
    moveTo(next);
    loopRunning.store(false);
    const bool abortNeeded = handshake.stop() != 0 || handshake.inAcquisition(0);
    platform::raiseWakeSignal(wake);
    return abortNeeded;
}

bool CertisAdapter::tryAbort(CertisLibrary* reader) {
    // Several threads may be stopping at once; the reader gets one abort at
    // a time, and its entry is bound by one thread at a time. A thread that
    // finds another's abort under way leaves it to that one and its retries.
    if (aborting.exchange(true))
        return false;
    reader->abort();
    aborting.store(false);
    return true;
}

bool CertisAdapter::tryAbortOf(void* adapter) {
    CertisAdapter* self = static_cast<CertisAdapter*>(adapter);
    return self->tryAbort(self->library);
}

void CertisAdapter::abortOutsideLocked(platform::MutexLock& guard, CertisLibrary* reader) {
    ++abortsOutside;
    guard.unlock();
    tryAbort(reader);
    guard.lock();
    if (--abortsOutside == 0)
        changed.notifyAll();
}

int CertisAdapter::stopLoopLocked(platform::MutexLock& guard) {
    guard.unlock();
    // Only this call touches the thread and the library while Stopping. The
    // loop starts no acquisition once stopped; one under way is aborted until
    // it ends, however long the reader holds on.
    if (handshake.inAcquisition(0)) {
        tryAbort(library);
        handshake.waitOut(0, &CertisAdapter::tryAbortOf, this, 0, CAP_ABORT_BACKOFF_MAX_MS);
    }
    captureThread->join();
    guard.lock();
    return finishStopLocked(guard);
}

int CertisAdapter::finishStopLocked(platform::MutexLock& guard) {
    // An abort made with the lock released still uses the library.
    while (abortsOutside != 0)
        changed.wait(lock);
    const Resources held{library, wake};
    library = nullptr;
    wake = nullptr;
    // The reader's close and unload run its own code: not under the lock.
    // The state still says a stop is in progress, so nobody touches these.
    guard.unlock();
    releaseResources(held);
    guard.lock();
    // A slot 0 that could not wait may have come meanwhile.
    switch (state) {
    case State::Stopping:
        delete captureThread;
        captureThread = nullptr;
        moveTo(State::Idle);
        return CAP_OK;
    case State::Ending:
        // This is the capture thread; the next initialize or slot 0 joins it.
        moveTo(State::Idle);
        return CAP_OK;
    case State::StoppingToDestroy:
        delete captureThread;
        captureThread = nullptr;
        break;
    case State::EndingToDestroy:
        // This is the capture thread, which nobody will join: it goes
        // unjoined and drops its module reference as it ends (Windows'
        // own threads; a POSIX thread keeps it).
        captureThread->detach();
        delete captureThread;
        captureThread = nullptr;
        break;
    case State::Idle:
    case State::Starting:
    case State::StartingToDestroy:
    case State::Running:
    case State::Destroyed:
        assert(false && "only the owner of a stop ends it");
        return CAP_OK;
    }
    endLifeLocked(guard);
    return CAP_OK;
}

void CertisAdapter::joinEndedThreadLocked() {
    if (captureThread == nullptr)
        return;
    // It has left the loop and takes the lock no more, so the join is short.
    captureThread->join();
    delete captureThread;
    captureThread = nullptr;
}

void CertisAdapter::endLifeLocked(platform::MutexLock& guard) {
    moveTo(State::Destroyed);
    // Calls that waited for the transition must be out before the memory goes.
    while (waiters != 0)
        changed.wait(lock);
    const uint32_t flags = destroyFlags;
    guard.unlock();
    endLife(flags);
}

void CertisAdapter::endLife(uint32_t flags) {
    this->~CertisAdapter();
    if ((flags & 1u) != 0)
        ::operator delete(this);
}

// --- Slots ---------------------------------------------------------------------

void* CertisAdapter::destroy(uint32_t flags) {
    platform::MutexLock guard(lock);
    const bool onCaptureThread = isCaptureThreadLocked();
    if (onCaptureThread)
        hostCallsEnded.store(true); // from a callback: no further host calls
    // Nobody may wait for the capture thread on itself or during registration.
    const bool mayWait = !onCaptureThread && !registering.load();
    for (;;) {
        switch (state) {
        case State::Destroyed:
        case State::StartingToDestroy:
        case State::StoppingToDestroy:
        case State::EndingToDestroy:
            return this; // a second slot 0: the first one ends the object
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
                if (beginStopLocked(State::EndingToDestroy))
                    abortOutsideLocked(guard, reader);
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
            moveTo(toDestroy(state));
            return this;
        }
    }
}

int CertisAdapter::startCapture(const char* id, StatusCallback newStatusCallback,
                                ImageCallback newImageCallback, uint32_t /*reserved*/) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    if (state != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (handshake.active() != 0)
        return CAP_ERROR_ALREADY_CAPTURING;
    handshake.start(newStatusCallback, newImageCallback);
    platform::raiseWakeSignal(wake);
    return CAP_OK;
}

int CertisAdapter::stopCapture(const char* id) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    // During a stop the capture has already ended: the answer is the one
    // after it, at once, since waiting would wait for the loop's callbacks.
    if (state != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    // From here on no bracket of this capture begins.
    const uint32_t capture = handshake.stop();
    if (capture == 0)
        return CAP_ERROR_NOT_CAPTURING;
    CertisLibrary* reader = library;
    platform::WakeSignal* signal = wake;
    const bool fromLoop = isCaptureThreadLocked();
    // The reader is called with the lock released; the count keeps a stop
    // from releasing the library meanwhile.
    ++abortsOutside;
    guard.unlock();
    platform::raiseWakeSignal(signal); // ends a pause after a failed acquisition
    tryAbort(reader);
    // From a callback the loop, which this thread runs, is in no acquisition.
    // Otherwise a few retries, for an abort that came before the acquisition
    // waited, but never a wait on a reader that ignores them.
    if (!fromLoop)
        handshake.waitOut(capture, &CertisAdapter::tryAbortOf, this, CAP_STOP_RETRY_MS,
                          CAP_ABORT_BACKOFF_MAX_MS);
    guard.lock();
    if (--abortsOutside == 0)
        changed.notifyAll();
    return CAP_OK;
}

int CertisAdapter::initialize(StatusCallback newPlugCallback) {
    platform::MutexLock guard(lock);
    // After a transition in progress on another thread; where that cannot be
    // waited for, the plugin is still taken.
    if (!waitForTransitionLocked() || state != State::Idle)
        return CAP_ERROR_ALREADY_INITIALIZED;
    joinEndedThreadLocked();
    plugCallback = newPlugCallback;
    moveTo(State::Starting);

    // Loading runs the reader library's own start-up code: not under the lock.
    guard.unlock();
    Resources made = acquireResources();
    guard.lock();
    int result = made.library != nullptr ? CAP_OK : CAP_ERROR_LIBRARY;
    if (made.library != nullptr && state == State::Starting) {
        result = CAP_ERROR_THREAD;
        if (made.wake != nullptr) {
            library = made.library;
            wake = made.wake;
            // Cleared here rather than by the loop, so that a capture started
            // right after this call returns is not dropped when the loop begins.
            handshake.reset();
            loopRunning.store(true);
            // The loop may call the host, and the host this plugin, before
            // this call returns; those calls wait for the lock, and find the
            // plugin Running.
            captureThread = new (std::nothrow) Thread(this);
            if (captureThread != nullptr && captureThread->start()) {
                moveTo(State::Running);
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
    if (state == State::StartingToDestroy) {
        endLifeLocked(guard); // a slot 0 came meanwhile and could not wait
        return result;
    }
    moveTo(State::Idle);
    return result;
}

int CertisAdapter::finalize() {
    platform::MutexLock guard(lock);
    if (isStopInProgress(state)) {
        // One answer after a stop: the one it would give once it has ended.
        waitForTransitionLocked();
        return CAP_ERROR_NOT_INITIALIZED;
    }
    if (state != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (isCaptureThreadLocked())
        return CAP_ERROR_CAPTURE_THREAD;
    if (registering.load()) {
        // The capture thread cannot run before the load is over; it ends
        // itself then and releases everything.
        CertisLibrary* reader = library;
        if (beginStopLocked(State::Ending))
            abortOutsideLocked(guard, reader);
        return CAP_OK;
    }
    beginStopLocked(State::Stopping);
    return stopLoopLocked(guard);
}

const char* CertisAdapter::shortName() {
    return shortNameText;
}

int CertisAdapter::reserved6(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved7(uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved8(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved9(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved10(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved11(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved12(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved13(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved14(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved15(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved16(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved17(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved18(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved19(uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved20(uint32_t, uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
int CertisAdapter::reserved21(uint32_t, uint32_t, uint32_t) {
    return CAP_ERROR_NOT_SUPPORTED;
}
