#include "plugin/CaptureHandshake.h"

#include "platform/Time.h"

CaptureHandshake::CaptureHandshake()
    : last(0), activeCapture(0), acquiring(0), hostCall(false), statusCallback(nullptr),
      imageCallback(nullptr) {}

void CaptureHandshake::reset() {
    activeCapture.store(0, std::memory_order_relaxed);
    acquiring.store(0, std::memory_order_relaxed);
    hostCall.store(false, std::memory_order_relaxed);
    // No loop runs yet: starting its thread publishes these.
}

uint32_t CaptureHandshake::start(StatusCallback status, ImageCallback image) {
    statusCallback.store(status, std::memory_order_release);
    imageCallback.store(image, std::memory_order_release);
    last = last + 1 != 0 ? last + 1 : 1;
    publishActive(last); // S0: publishes the callbacks
    return last;
}

uint32_t CaptureHandshake::stop() {
    return clearActive(); // S1
}

uint32_t CaptureHandshake::active() const {
    return readActive();
}

bool CaptureHandshake::inAcquisition(uint32_t capture) const {
    const uint32_t current = readAcquiring(); // S2
    return current != 0 && (capture == 0 || current == capture);
}

uint32_t CaptureHandshake::staleAcquisition() const {
    const uint32_t current = readAcquiring(); // S2
    return current != 0 && current != readActive() ? current : 0;
}

bool CaptureHandshake::inHostCall() const {
    return readHostCall(); // H2
}

void CaptureHandshake::waitOut(uint32_t capture, bool (*abort)(void* context), void* context,
                               uint32_t budgetMs, uint32_t maxGapMs) const {
    // An abort that reaches the reader just before its acquisition begins to
    // wait is lost. Most acquisitions end within microseconds of the first:
    // yield a little first, but on a busy machine a yield can take a whole
    // time slice, so only until the clock moves on.
    uint32_t mark = platform::tickCount();
    for (int spin = 0; spin < 200 && inAcquisition(capture) && platform::tickCount() == mark;
         ++spin)
        platform::yieldThread();
    uint32_t spent = 0;      // ms of this wait, the abort calls not counted
    uint32_t sinceAbort = 0; // ms since the last abort
    uint32_t gap = 1;        // ms until the next one
    bool retried = false;
    while (inAcquisition(capture)) {
        platform::sleepMs(1);
        if (!inAcquisition(capture))
            break;
        const uint32_t now = platform::tickCount();
        spent += now - mark;
        sinceAbort += now - mark;
        mark = now;
        if (sinceAbort >= gap) {
            abort(context);
            mark = platform::tickCount();
            sinceAbort = 0;
            retried = true;
            gap = gap * 2 < maxGapMs ? gap * 2 : maxGapMs;
        }
        if (budgetMs != 0 && retried && spent + gap > budgetMs)
            break; // the answer does not wait on a reader that ignores aborts
    }
}

bool CaptureHandshake::beginAcquisition(uint32_t capture) {
    announceAcquisition(capture);   // L1
    return readActive() == capture; // L2
}

void CaptureHandshake::endAcquisition() {
    acquiring.store(0, std::memory_order_release);
}

bool CaptureHandshake::beginDelivery(uint32_t capture, StatusCallback& status,
                                     ImageCallback& image) const {
    // Read before the check: see (c) in the header.
    status = statusCallback.load(std::memory_order_acquire);
    image = imageCallback.load(std::memory_order_acquire);
    return readActive() == capture; // L3
}

void CaptureHandshake::enterHostCall() {
    markHostCall(); // H1
}

void CaptureHandshake::leaveHostCall() {
    hostCall.store(false, std::memory_order_release);
}
