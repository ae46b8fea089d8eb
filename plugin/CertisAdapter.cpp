#include "plugin/CertisAdapter.h"

#include "library/CertisLibrary.h"
#include "thread/Thread.h"

#include <new>
#include <string.h>

namespace {

const char shortNameConstant[] = "Cert";
const char sensorIdConstant[] = "Certis";

// The only image storage: filled in place by the reader, handed to the host
// by pointer, overwritten by the next acquisition, cleared when the plugin
// stops and after an acquisition that brought no whole image.
alignas(64) unsigned char imageBuffer[CERTIS_IMAGE_BYTES];

// Set while the load-time registration runs the host's entry point.
std::atomic<bool> registering{false};

bool isPresent(int32_t probe) {
    return probe == CERTIS_OK || probe == CERTIS_OK_WARM;
}

void clearImageBuffer() {
    platform::clearMemory(imageBuffer, sizeof imageBuffer);
}

} // namespace

static_assert(CAP_IMAGE_WIDTH * CAP_IMAGE_HEIGHT == CERTIS_IMAGE_BYTES,
              "the host is given the image the reader fills");

CertisAdapter::CertisAdapter()
    : shortNameText(shortNameConstant), sensorId(sensorIdConstant), library(nullptr),
      captureThread(nullptr), wake(nullptr), lastCapture(0), destroyFlags(0), abortsOutside(0),
      waiters(0), plugCallback(nullptr), state(State::Idle), initialized(false), capturing(0),
      statusCallback(nullptr), imageCallback(nullptr), acquiring(0), aborting(false),
      hostCallsEnded(false), plugged(false) {}

CertisAdapter::~CertisAdapter() {}

const unsigned char* CertisAdapter::imageBufferAddress() {
    return imageBuffer;
}

void CertisAdapter::setRegistering(bool value) {
    registering.store(value);
}

bool CertisAdapter::isStopInProgress(State state) {
    return state == State::Stopping || state == State::StoppingToDestroy ||
           state == State::Ending || state == State::EndingToDestroy;
}

bool CertisAdapter::isTransitional(State state) {
    return state == State::Starting || state == State::StartingToDestroy || isStopInProgress(state);
}

// --- Lifecycle ---------------------------------------------------------------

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
    state = next;
    initialized.store(false);
    const bool abortNeeded = capturing.exchange(0) != 0 || acquiring.load() != 0;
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

void CertisAdapter::abortOutsideLocked(platform::MutexLock& guard, CertisLibrary* reader) {
    ++abortsOutside;
    guard.unlock();
    tryAbort(reader);
    guard.lock();
    if (--abortsOutside == 0)
        changed.notifyAll();
}

void CertisAdapter::retryAbortBriefly(CertisLibrary* reader, uint32_t capture) {
    // An abort that reaches the reader just before its acquisition begins to
    // wait is lost, and the acquisition would wait for a finger. Most
    // acquisitions end within microseconds of the first abort.
    auto inAcquisition = [this, capture] { return acquiring.load() == capture; };
    uint32_t mark = platform::tickCount();
    for (int spin = 0; spin < 20 && inAcquisition(); ++spin)
        platform::yieldThread();
    // Then a few retries, after 1, 2, 4 ... ms. The first always comes; the
    // rest only while this wait, the reader's abort calls not counted, stays
    // within CAP_STOP_RETRY_MS: the answer never waits on a reader that
    // ignores aborts.
    uint32_t spent = 0;
    for (uint32_t gap = 1; inAcquisition(); gap *= 2) {
        platform::sleepMs(gap);
        if (!inAcquisition())
            break;
        spent += platform::tickCount() - mark;
        tryAbort(reader);
        mark = platform::tickCount();
        if (spent + 2 * gap > CAP_STOP_RETRY_MS)
            break;
    }
}

void CertisAdapter::abortUntilOutOfAcquisition() {
    if (acquiring.load() == 0)
        return;
    tryAbort(library);
    // Most acquisitions end within microseconds of the abort.
    for (int spin = 0; spin < 1000 && acquiring.load() != 0; ++spin)
        platform::yieldThread();
    // Then abort again, ever less often, for a reader that ignores aborts:
    // after 1, 2, 4 ... ms, then every CAP_ABORT_BACKOFF_MAX_MS.
    uint32_t gap = 1;
    uint32_t lastAbort = platform::tickCount();
    while (acquiring.load() != 0) {
        platform::sleepMs(1);
        if (acquiring.load() != 0 && platform::tickCount() - lastAbort >= gap) {
            tryAbort(library);
            lastAbort = platform::tickCount();
            gap = gap * 2 < CAP_ABORT_BACKOFF_MAX_MS ? gap * 2 : CAP_ABORT_BACKOFF_MAX_MS;
        }
    }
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
        state = State::Idle;
        changed.notifyAll();
        return CAP_OK;
    case State::Ending:
        // This is the capture thread; the next initialize or slot 0 joins it.
        state = State::Idle;
        changed.notifyAll();
        return CAP_OK;
    case State::StoppingToDestroy:
        delete captureThread;
        captureThread = nullptr;
        break;
    case State::EndingToDestroy:
        // This is the capture thread, which nobody will join: it goes
        // unjoined and drops its module reference as it ends (on Windows;
        // elsewhere it keeps it).
        captureThread->detach();
        delete captureThread;
        captureThread = nullptr;
        break;
    case State::Idle:
    case State::Starting:
    case State::StartingToDestroy:
    case State::Running:
    case State::Destroyed:
        return CAP_OK; // not reached: only the stop's owner leaves a stop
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
    state = State::Destroyed;
    changed.notifyAll();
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
            state = state == State::Starting   ? State::StartingToDestroy
                    : state == State::Stopping ? State::StoppingToDestroy
                                               : State::EndingToDestroy;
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
    if (capturing.load() != 0)
        return CAP_ERROR_ALREADY_CAPTURING;
    statusCallback.store(newStatusCallback, std::memory_order_release);
    imageCallback.store(newImageCallback, std::memory_order_release);
    lastCapture = lastCapture + 1 != 0 ? lastCapture + 1 : 1;
    // Publishes the callbacks to the loop.
    capturing.store(lastCapture);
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
    // From here on no bracket of this capture begins: the loop delivers an
    // image only while its capture is the active one.
    const uint32_t capture = capturing.exchange(0);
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
    if (!fromLoop)
        retryAbortBriefly(reader, capture);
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
    state = State::Starting;

    // Loading runs the reader library's own start-up code: not under the lock.
    guard.unlock();
    Resources made = acquireResources();
    guard.lock();
    int result = made.library != nullptr ? CAP_OK : CAP_ERROR_LIBRARY;
    if (made.library != nullptr && state == State::Starting) {
        if (made.wake != nullptr) {
            library = made.library;
            wake = made.wake;
            // Cleared here rather than by the loop, so that a capture started
            // right after this call returns is not dropped when the loop begins.
            capturing.store(0);
            acquiring.store(0);
            initialized.store(true);
            // Running before the thread starts: the loop may call the host,
            // and the host this plugin, before this call returns.
            state = State::Running;
            captureThread = new (std::nothrow) Thread(this);
            if (captureThread != nullptr && captureThread->start()) {
                changed.notifyAll(); // calls that waited for the start
                return CAP_OK;
            }
            initialized.store(false);
            delete captureThread;
            captureThread = nullptr;
            library = nullptr;
            wake = nullptr;
            state = State::Starting;
        }
        result = CAP_ERROR_THREAD;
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
    state = State::Idle;
    changed.notifyAll();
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

int CertisAdapter::stopLoopLocked(platform::MutexLock& guard) {
    guard.unlock();
    // Only this call touches the thread and the library while Stopping.
    abortUntilOutOfAcquisition();
    captureThread->join();
    guard.lock();
    return finishStopLocked(guard);
}

const char* CertisAdapter::shortName() {
    return shortNameText;
}

// --- The capture loop -------------------------------------------------------------

int CertisAdapter::run() {
    plugged = false;
    while (initialized.load(std::memory_order_acquire)) {
        probe();
        const uint32_t capture = capturing.load(std::memory_order_acquire);
        if (capture == 0)
            platform::waitWakeSignal(wake, CAP_IDLE_PAUSE_MS);
        else if (acquire(capture))
            deliver(capture); // and on at once: no pause after an image
        else if (capturing.load() == capture)
            platform::waitWakeSignal(wake, plugged ? CAP_RETRY_PAUSE_MS : CAP_IDLE_PAUSE_MS);
    }
    return end();
}

void CertisAdapter::reportPlug(int event) {
    if (plugCallback != nullptr)
        plugCallback(sensorId, event);
}

bool CertisAdapter::mayCallHost() const {
    // Set on this very thread, when slot 0 comes from a callback.
    return !hostCallsEnded.load(std::memory_order_relaxed);
}

void CertisAdapter::probe() {
    int32_t heatingOn = 0;
    const bool present = isPresent(library->getHeating(&heatingOn));
    // Once stopping, no more events.
    if (present == plugged || !initialized.load())
        return;
    plugged = present;
    // An unplug ends the active capture before the host hears of it, so that
    // a startCapture made on the news (inside the callback or on another
    // thread) starts a new capture, which acquires once the reader is back.
    if (!present)
        capturing.store(0);
    reportPlug(present ? CAP_EVENT_PLUG : CAP_EVENT_UNPLUG);
}

bool CertisAdapter::acquire(uint32_t capture) {
    int32_t buffersize = CERTIS_IMAGE_BYTES;
    int32_t result = 0;
    acquiring.store(capture);
    // Checked again after announcing the acquisition, so that a stop which
    // saw `acquiring` clear is never followed by a new one.
    if (capturing.load() == capture)
        result = library->getFingerprint(imageBuffer, &buffersize, 0, 0, 0, 0, 0);
    acquiring.store(0);
    // The reader's success code means a whole image; what it leaves in
    // buffersize is not read.
    if (result == CERTIS_OK)
        return true;
    clearImageBuffer();
    return false;
}

void CertisAdapter::deliver(uint32_t capture) {
    // Read before the check: a newer capture stores its callbacks before it
    // is published, so any read here that sees them also fails the check.
    const StatusCallback status = statusCallback.load(std::memory_order_acquire);
    const ImageCallback image = imageCallback.load(std::memory_order_acquire);
    // The bracket begins only while its capture is the active one. A stop
    // that cleared it first never sees this image delivered; one that comes
    // after this check sees the bracket complete, on these callbacks.
    if (capturing.load() != capture) {
        clearImageBuffer(); // stopped while the acquisition ended: nobody's image
        return;
    }
    // A bracket once begun stays whole, unless slot 0 came from one of these
    // callbacks: then the plugin makes no further host calls.
    if (status != nullptr)
        status(sensorId, CAP_EVENT_FINGER_DOWN);
    if (image != nullptr && mayCallHost())
        image(sensorId, CAP_IMAGE_WIDTH, CAP_IMAGE_HEIGHT, imageBuffer, CAP_IMAGE_RESOLUTION,
              CAP_IMAGE_RESOLUTION);
    if (status != nullptr && mayCallHost())
        status(sensorId, CAP_EVENT_FINGER_UP);
}

int CertisAdapter::end() {
    plugged = false;
    capturing.store(0);
    // A stop during registration is finished here, but only once the load is
    // over: releasing the library may need the loader, which the registering
    // thread holds.
    while (registering.load())
        platform::sleepMs(1);
    platform::MutexLock guard(lock);
    if (state != State::Ending && state != State::EndingToDestroy)
        return 0; // a host thread joins this thread and releases
    // Nobody can join this thread now: release everything from here. After a
    // finalize the next initialize or slot 0 joins it; after a slot 0 it goes
    // unjoined.
    finishStopLocked(guard);
    return 0;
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
