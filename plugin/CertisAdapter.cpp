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

CertisAdapter::CertisAdapter()
    : shortNameText(shortNameConstant), sensorId(sensorIdConstant), library(nullptr),
      captureThread(nullptr), wake(nullptr), plugCallback(nullptr), lastCapture(0), destroyFlags(0),
      stopsInProgress(0), stopWaiters(0), state(State::Idle), initialized(false), capturing(0),
      statusCallback(nullptr), imageCallback(nullptr), acquiring(0), delivering(0),
      deliveryWaiters(0), hostCallsEnded(false), plugged(false) {}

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

// --- Lifecycle ---------------------------------------------------------------

bool CertisAdapter::isCaptureThreadLocked() const {
    return captureThread != nullptr && captureThread->isCurrent();
}

bool CertisAdapter::waitForStopEndLocked() {
    if (!isStopInProgress(state))
        return true;
    // The capture thread would wait for itself; during registration the
    // thread that ends the stop may not be able to run yet.
    if (registering.load() || isCaptureThreadLocked())
        return false;
    ++stopWaiters;
    while (isStopInProgress(state))
        changed.wait(lock);
    --stopWaiters;
    changed.notifyAll(); // whoever frees the object waits for the waiters
    return true;
}

void CertisAdapter::beginStopLocked(State next) {
    state = next;
    initialized.store(false);
    if (capturing.exchange(0) != 0 || acquiring.load() != 0)
        abortOnce();
    platform::raiseWakeSignal(wake);
}

void CertisAdapter::abortOnce() {
    // Several threads may be stopping at once; the reader gets one abort at
    // a time.
    platform::MutexLock guard(abortLock);
    library->abort();
}

void CertisAdapter::abortUntilOutOfAcquisition(uint32_t capture) {
    // An abort that reaches the reader just before its acquisition begins is
    // lost, and the acquisition would wait for a finger. Keep aborting until
    // the loop is out; it starts no new acquisition for a stopped capture.
    auto inAcquisition = [this, capture] {
        const uint32_t current = acquiring.load();
        return current != 0 && (capture == 0 || current == capture);
    };
    // Most acquisitions end within microseconds of the caller's abort.
    for (int spin = 0; spin < 1000 && inAcquisition(); ++spin)
        platform::yieldThread();
    // Then abort again, ever less often, for a reader that ignores aborts:
    // after 1, 2, 4 ... ms, then every 50 ms.
    uint32_t waited = 0, nextAbort = 1, gap = 1;
    while (inAcquisition()) {
        platform::sleepMs(1);
        ++waited;
        if (waited >= nextAbort && inAcquisition()) {
            abortOnce();
            gap = gap < 32 ? gap * 2 : 50;
            nextAbort = waited + gap;
        }
    }
}

void CertisAdapter::waitUntilDelivered(uint32_t capture) {
    if (delivering.load() != capture)
        return;
    platform::MutexLock guard(lock);
    // Announced before the check, so that the loop, which reads the count
    // after clearing `delivering`, either wakes this wait or is seen done.
    deliveryWaiters.fetch_add(1);
    while (delivering.load() == capture)
        changed.wait(lock);
    deliveryWaiters.fetch_sub(1);
}

void CertisAdapter::releaseLocked(State next) {
    // No fingerprint outlives the plugin's use of the reader.
    clearImageBuffer();
    if (library != nullptr) {
        library->closeDll();
        library->unload();
        delete library;
        library = nullptr;
    }
    platform::destroyWakeSignal(wake);
    wake = nullptr;
    state = next;
    changed.notifyAll();
}

int CertisAdapter::finishStopLocked(platform::MutexLock& guard) {
    // A stopCapture that let go of the lock still aborts through the library.
    while (stopsInProgress != 0)
        changed.wait(lock);
    const bool destroy = state == State::StoppingToDestroy || state == State::EndingToDestroy;
    if (state == State::EndingToDestroy) {
        // Nobody will join the thread: it goes unjoined and drops its
        // module reference as it ends (on Windows; elsewhere it keeps it).
        captureThread->detach();
    }
    if (state != State::Ending) {
        delete captureThread;
        captureThread = nullptr;
    }
    releaseLocked(destroy ? State::Destroyed : State::Idle);
    if (!destroy)
        return CAP_OK;
    // Calls that waited for this stop must be out before the memory goes.
    while (stopWaiters != 0)
        changed.wait(lock);
    const uint32_t flags = destroyFlags;
    guard.unlock();
    endLife(flags);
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
    if (state == State::Destroyed || state == State::StoppingToDestroy ||
        state == State::EndingToDestroy)
        return this; // a second slot 0: the first one ends the object
    destroyFlags = flags;
    // Nobody may wait for the capture thread on itself or during registration.
    const bool mayWait = !onCaptureThread && !registering.load();
    switch (state) {
    case State::Idle:
        joinEndedThreadLocked();
        state = State::Destroyed;
        guard.unlock();
        endLife(flags);
        return this;
    case State::Running:
        if (!mayWait) {
            // The loop ends the object's life as it ends.
            beginStopLocked(State::EndingToDestroy);
            return this;
        }
        // Finalized first, then gone, by this call itself.
        beginStopLocked(State::StoppingToDestroy);
        stopLoopLocked(guard);
        return this;
    default:
        // A stop in progress ends the object too, once the calls that wait
        // for it, this one included, are out.
        state = state == State::Stopping ? State::StoppingToDestroy : State::EndingToDestroy;
        if (mayWait)
            waitForStopEndLocked();
        return this;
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
    if (isStopInProgress(state)) {
        // Answers as after the stop, once it has ended.
        waitForStopEndLocked();
        return CAP_ERROR_NOT_INITIALIZED;
    }
    if (state != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    const uint32_t capture = capturing.exchange(0);
    if (capture == 0)
        return CAP_ERROR_NOT_CAPTURING;
    abortOnce();
    platform::raiseWakeSignal(wake); // ends a pause after a failed acquisition
    // From a callback: the loop, which this thread runs, sees the flag.
    if (isCaptureThreadLocked())
        return CAP_OK;
    // Nothing of this capture may follow the answer: no acquisition left
    // waiting, and a delivery that has begun finished first.
    ++stopsInProgress;
    guard.unlock();
    abortUntilOutOfAcquisition(capture);
    waitUntilDelivered(capture);
    guard.lock();
    --stopsInProgress;
    changed.notifyAll();
    return CAP_OK;
}

int CertisAdapter::initialize(StatusCallback newPlugCallback) {
    platform::MutexLock guard(lock);
    // After a stop in progress on another thread; where that cannot be
    // waited for, the plugin is still taken.
    if (!waitForStopEndLocked() || state != State::Idle)
        return CAP_ERROR_ALREADY_INITIALIZED;
    joinEndedThreadLocked();

    plugCallback = newPlugCallback;

    library = new (std::nothrow) CertisLibrary;
    if (library == nullptr)
        return CAP_ERROR_LIBRARY;
    if (!library->setPath(CERTIS_LIBRARY_FILE_NAME) || !library->load(0)) {
        delete library;
        library = nullptr;
        return CAP_ERROR_LIBRARY;
    }

    // Cleared here rather than by the loop, so that a capture started right
    // after this call returns is not dropped when the loop begins.
    capturing.store(0);
    acquiring.store(0);
    delivering.store(0);
    initialized.store(true);
    state = State::Running;

    wake = platform::createWakeSignal();
    if (wake != nullptr)
        captureThread = new (std::nothrow) Thread(this);
    if (captureThread == nullptr || !captureThread->start()) {
        initialized.store(false);
        delete captureThread;
        captureThread = nullptr;
        releaseLocked(State::Idle);
        return CAP_ERROR_THREAD;
    }
    return CAP_OK;
}

int CertisAdapter::finalize() {
    platform::MutexLock guard(lock);
    if (isStopInProgress(state)) {
        // One answer after a stop: the one it would give once it has ended.
        waitForStopEndLocked();
        return CAP_ERROR_NOT_INITIALIZED;
    }
    if (state != State::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (isCaptureThreadLocked())
        return CAP_ERROR_CAPTURE_THREAD;
    if (registering.load()) {
        // The capture thread cannot run before the load is over; it ends
        // itself then and releases everything.
        beginStopLocked(State::Ending);
        return CAP_OK;
    }
    beginStopLocked(State::Stopping);
    return stopLoopLocked(guard);
}

int CertisAdapter::stopLoopLocked(platform::MutexLock& guard) {
    guard.unlock();
    // Only this call touches the thread while Stopping.
    abortUntilOutOfAcquisition(0);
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
            platform::waitWakeSignal(wake, idlePauseMs);
        else if (acquire(capture))
            deliver(capture); // and on at once: no pause after an image
        else if (capturing.load() == capture)
            platform::waitWakeSignal(wake, plugged ? retryPauseMs : idlePauseMs);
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
    // An unplug ends the capture it saw, and not one that a call made while
    // the callback ran has started since.
    uint32_t seen = capturing.load();
    reportPlug(present ? CAP_EVENT_PLUG : CAP_EVENT_UNPLUG);
    plugged = present;
    if (!present && seen != 0)
        capturing.compare_exchange_strong(seen, 0);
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
    // Only a whole image counts; a short one would pass on stale bytes.
    if (result == CERTIS_OK && buffersize == CERTIS_IMAGE_BYTES)
        return true;
    clearImageBuffer();
    return false;
}

void CertisAdapter::deliver(uint32_t capture) {
    delivering.store(capture);
    // Read before the check: a newer capture stores its callbacks before it
    // is published, so any read here that sees them also fails the check.
    const StatusCallback status = statusCallback.load(std::memory_order_acquire);
    const ImageCallback image = imageCallback.load(std::memory_order_acquire);
    if (capturing.load() == capture) {
        // A bracket once begun stays whole, unless slot 0 came from one of
        // these callbacks: then the plugin makes no further host calls.
        if (status != nullptr)
            status(sensorId, CAP_EVENT_FINGER_DOWN);
        if (image != nullptr && mayCallHost())
            image(sensorId, CERTIS_IMAGE_WIDTH, CERTIS_IMAGE_HEIGHT, imageBuffer,
                  CERTIS_IMAGE_RESOLUTION, CERTIS_IMAGE_RESOLUTION);
        if (status != nullptr && mayCallHost())
            status(sensorId, CAP_EVENT_FINGER_UP);
    } else {
        // Stopped while the acquisition ended: the image is nobody's.
        clearImageBuffer();
    }
    delivering.store(0);
    if (deliveryWaiters.load() != 0) {
        platform::MutexLock guard(lock);
        changed.notifyAll();
    }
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
