#include "plugin/CertisAdapter.h"

#include "library/CertisLibrary.h"
#include "platform/Platform.h"
#include "thread/Thread.h"

#include <new>
#include <string.h>

namespace {

const char shortNameConstant[] = "Cert";
const char sensorIdConstant[] = "Certis";

// The only image storage: filled in place by the reader, handed to the host
// by pointer, overwritten by the next acquisition.
alignas(64) unsigned char imageBuffer[CERTIS_IMAGE_BYTES];

bool isPresent(int32_t probe) {
    return probe == CERTIS_OK || probe == CERTIS_OK_WARM;
}

} // namespace

CertisAdapter::CertisAdapter()
    : library(nullptr), captureThread(nullptr), shortNameText(shortNameConstant),
      sensorId(sensorIdConstant), capturing(false), initialized(false), plugged(false),
      plugCallback(nullptr), statusCallback(nullptr), imageCallback(nullptr), phase(Phase::Idle),
      wake(nullptr), acquiring(false), destroyAtLoopEnd(false), destroyAfterStop(false),
      destroyedFromCallback(false), destroyFlags(0) {}

CertisAdapter::~CertisAdapter() {}

const unsigned char* CertisAdapter::imageBufferAddress() {
    return imageBuffer;
}

bool CertisAdapter::isCaptureThreadLocked() const {
    return captureThread != nullptr && captureThread->isCurrent();
}

void* CertisAdapter::destroy(uint32_t flags) {
    platform::MutexLock guard(lock);
    if (phase != Phase::Idle && isCaptureThreadLocked()) {
        // Inside a callback: this thread cannot join itself. Stop the loop
        // and leave the rest to whoever sees it end.
        destroyFlags = flags;
        destroyedFromCallback = true;
        if (phase == Phase::Running) {
            destroyAtLoopEnd = true;
            beginStopLocked();
        } else {
            destroyAfterStop = true;
        }
        return this;
    }
    while (phase != Phase::Idle) {
        if (phase == Phase::Running) {
            guard.unlock();
            finalize();
            guard.lock();
        } else {
            while (phase == Phase::Stopping)
                idleAgain.wait(lock);
        }
    }
    guard.unlock();
    endLife(flags);
    return this;
}

void CertisAdapter::endLife(uint32_t flags) {
    this->~CertisAdapter();
    if ((flags & 1u) != 0)
        ::operator delete(this);
}

int CertisAdapter::startCapture(const char* id, StatusCallback newStatusCallback,
                                ImageCallback newImageCallback, uint32_t /*reserved*/) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    if (phase != Phase::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (capturing.load())
        return CAP_ERROR_ALREADY_CAPTURING;
    statusCallback.store(newStatusCallback, std::memory_order_relaxed);
    imageCallback.store(newImageCallback, std::memory_order_relaxed);
    // Publishes the callbacks to the loop.
    capturing.store(true, std::memory_order_release);
    platform::raiseWakeSignal(wake);
    return CAP_OK;
}

int CertisAdapter::stopCapture(const char* id) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    if (phase != Phase::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (!capturing.exchange(false))
        return CAP_ERROR_NOT_CAPTURING;
    // Under the lock, so that finalize cannot release the library meanwhile.
    library->abort();
    return CAP_OK;
}

int CertisAdapter::initialize(StatusCallback newPlugCallback) {
    platform::MutexLock guard(lock);
    if (phase == Phase::Stopping && !isCaptureThreadLocked()) {
        // A finalize on another thread is finishing; this call comes after it.
        while (phase == Phase::Stopping)
            idleAgain.wait(lock);
    }
    if (phase != Phase::Idle)
        return CAP_ERROR_ALREADY_INITIALIZED;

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
    capturing.store(false);
    acquiring.store(false);
    initialized.store(true);
    phase = Phase::Running;

    wake = platform::createWakeSignal();
    if (wake != nullptr)
        captureThread = new (std::nothrow) Thread(this);
    if (captureThread == nullptr || !captureThread->start()) {
        initialized.store(false);
        releaseLocked();
        return CAP_ERROR_THREAD;
    }
    return CAP_OK;
}

void CertisAdapter::beginStopLocked() {
    if (capturing.exchange(false))
        library->abort();
    initialized.store(false);
    phase = Phase::Stopping;
    platform::raiseWakeSignal(wake);
}

void CertisAdapter::waitForLoopEnd() {
    // An abort that reaches the reader just before its acquisition begins is
    // lost, and the acquisition would wait for a finger. Keep aborting until
    // the loop is out; it starts no new acquisition once the flags are clear.
    while (acquiring.load()) {
        // Most acquisitions end within microseconds of the first abort; abort
        // again only if one is still pending after a moment.
        for (int spin = 0; spin < 1000 && acquiring.load(); ++spin)
            platform::yieldThread();
        if (!acquiring.load())
            break;
        library->abort();
        platform::sleepMs(1);
    }
    captureThread->join();
}

void CertisAdapter::releaseLocked() {
    delete captureThread;
    captureThread = nullptr;
    if (library != nullptr) {
        library->closeDll();
        library->unload();
        delete library;
        library = nullptr;
    }
    platform::destroyWakeSignal(wake);
    wake = nullptr;
    phase = Phase::Idle;
}

int CertisAdapter::finalize() {
    platform::MutexLock guard(lock);
    if (phase != Phase::Running)
        return CAP_ERROR_NOT_INITIALIZED;
    if (isCaptureThreadLocked())
        return CAP_ERROR_CAPTURE_THREAD;
    beginStopLocked();
    guard.unlock();

    // Only this call touches the thread and the library while Stopping.
    waitForLoopEnd();

    guard.lock();
    releaseLocked();
    const bool destroyNow = destroyAfterStop;
    idleAgain.notifyAll();
    guard.unlock();
    if (destroyNow)
        endLife(destroyFlags);
    return CAP_OK;
}

const char* CertisAdapter::shortName() {
    return shortNameText;
}

void CertisAdapter::reportPlug(int event) {
    if (plugCallback != nullptr)
        plugCallback(sensorId, event);
}

int CertisAdapter::run() {
    int32_t heatingOn = 0;
    int32_t buffersize = 0;
    plugged = false;
    while (initialized.load(std::memory_order_acquire)) {
        const bool present = isPresent(library->getHeating(&heatingOn));
        if (present && !plugged) {
            reportPlug(CAP_EVENT_PLUG);
            plugged = true;
        } else if (!present && plugged) {
            reportPlug(CAP_EVENT_UNPLUG);
            plugged = false;
            capturing.store(false);
        }

        if (capturing.load(std::memory_order_acquire)) {
            const StatusCallback status = statusCallback.load(std::memory_order_relaxed);
            const ImageCallback image = imageCallback.load(std::memory_order_relaxed);
            buffersize = CERTIS_IMAGE_BYTES;
            int32_t result = 0;
            acquiring.store(true);
            // Checked again after announcing the acquisition, so that a stop
            // which saw `acquiring` clear is never followed by a new one.
            if (capturing.load())
                result = library->getFingerprint(imageBuffer, &buffersize, 0, 0, 0, 0, 0);
            acquiring.store(false);
            if (result == CERTIS_OK) {
                // A plugin destroyed from one of these callbacks makes no
                // further calls of the host.
                if (status != nullptr)
                    status(sensorId, CAP_EVENT_FINGER_DOWN);
                if (image != nullptr && !destroyedFromCallback)
                    image(sensorId, CERTIS_IMAGE_WIDTH, CERTIS_IMAGE_HEIGHT, imageBuffer,
                          CERTIS_IMAGE_RESOLUTION, CERTIS_IMAGE_RESOLUTION);
                if (status != nullptr && !destroyedFromCallback)
                    status(sensorId, CAP_EVENT_FINGER_UP);
            }
        } else {
            platform::waitWakeSignal(wake, idlePauseMs);
        }
    }
    plugged = false;
    capturing.store(false);

    platform::MutexLock guard(lock);
    if (!destroyAtLoopEnd)
        return 0;
    // Slot 0 was called from a callback with nobody else to finish: release
    // everything from here, let the thread go unjoined, and end the object.
    captureThread->detach();
    releaseLocked();
    const uint32_t flags = destroyFlags;
    guard.unlock();
    endLife(flags);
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
