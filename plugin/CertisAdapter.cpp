// The adapter's own: its construction, the resources that one initialize
// acquires and one stop releases, and the steps of the lifecycle that the
// slots and the loop share (waiting out a transition, stopping the loop,
// finishing a stop, ending the object's life). The slots are in Slots.cpp,
// the capture loop in CaptureLoop.cpp, the states and their checks in
// Lifecycle.cpp, the reader's aborts in Aborts.cpp.
#include "plugin/CertisAdapter.h"

#include "library/CertisLibrary.h"
#include "platform/Time.h"
#include "thread/Thread.h"

#include <new>

namespace {

const char shortNameConstant[] = "Cert";
const char sensorIdConstant[] = "Certis";

// Set while the load-time registration runs the host's entry point.
std::atomic<bool> registering{false};

#if defined(CERTIS_TEST_SEAMS)
std::atomic<CertisAdapter::WaitObserver> waitObserver{nullptr};
std::atomic<uint32_t> waitDivisor{1};
#endif

} // namespace

static_assert(CAP_IMAGE_WIDTH * CAP_IMAGE_HEIGHT == CERTIS_IMAGE_BYTES,
              "the host is given the image the reader fills");

CertisAdapter::CertisAdapter()
    : shortNameText(shortNameConstant), sensorId(sensorIdConstant), library(nullptr),
      captureThread(nullptr), wake(nullptr), destroyFlags(0), waiters(0), loopEnded(false),
      unplugEnded(0), plugCallback(nullptr), loopRunning(false), aborts(handshake),
      hostCallsEnded(false), plugged(false), tracing(false), lifecycle(changed) {}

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

// --- Test seams ------------------------------------------------------------------

#if defined(CERTIS_TEST_SEAMS)
bool CertisAdapter::loopEndedForTesting() {
    platform::MutexLock guard(lock);
    return loopEnded;
}

void CertisAdapter::observeWaitsForTesting(WaitObserver observer) {
    waitObserver.store(observer);
}

void CertisAdapter::scaleWaitsForTesting(uint32_t divisor) {
    waitDivisor.store(divisor != 0 ? divisor : 1);
}

uint32_t CertisAdapter::timeOf(Wait wait) {
    const uint32_t constant = constantOf(wait);
    WaitObserver observer = waitObserver.load();
    if (observer != nullptr)
        observer(wait, constant);
    const uint32_t scaled = constant / waitDivisor.load();
    return scaled != 0 ? scaled : 1;
}
#endif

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
    if (!lifecycle.isTransitional())
        return true;
    // The capture thread would wait for itself; during registration the
    // thread that ends the transition may not be able to run yet.
    if (registering.load() || isCaptureThreadLocked())
        return false;
    ++waiters;
    const uint32_t began = platform::tickCount();
    while (lifecycle.isTransitional()) {
        // A loop that ends itself has no host thread to give up on it: the
        // first waiter past the bound does.
        const State now = lifecycle.state();
        if ((now == State::Ending || now == State::EndingToDestroy) && mayStrandLocked(began)) {
            strandLocked();
            break;
        }
        changed.waitFor(lock, timeOf(Wait::AbortBackoff));
    }
    --waiters;
    changed.notifyAll(); // whoever frees the object waits for the waiters
    return true;
}

bool CertisAdapter::mayStrandLocked(uint32_t began) const {
    // A loop in a host call is the host's to end, however long it takes.
    return (!loopEnded || aborts.anyOutside()) &&
           platform::tickCount() - began >= timeOf(Wait::StuckBudget) && !handshake.inHostCall();
}

void CertisAdapter::strandLocked() {
    // Out of the acquisition (S2 sees it so) the reader writes the buffer no
    // more, and the loop clears it only where this stop can see it doing so:
    // inside the acquisition, inside a host call, or, once ended, under the
    // lock (see acquire and deliver).
    if (!handshake.inAcquisition(0))
        clearImageBuffer();
    const State now = lifecycle.state();
    lifecycle.moveTo(now == State::StoppingToDestroy || now == State::EndingToDestroy
                         ? State::StrandedToDestroy
                         : State::Stranded);
}

bool CertisAdapter::beginStopLocked(State next) {
    lifecycle.moveTo(next);
    loopRunning.store(false);
    const bool abortNeeded = handshake.stop() != 0 || handshake.inAcquisition(0);
    platform::raiseWakeSignal(wake);
    return abortNeeded;
}

void CertisAdapter::retryAborts(uint32_t capture, Wait budget) {
    aborts.retry(library, capture, timeOf(budget), timeOf(Wait::AbortBackoff));
}

int CertisAdapter::stopLoopLocked(platform::MutexLock& guard) {
    const uint32_t began = platform::tickCount();
    guard.unlock();
    // Only this call touches the thread and the library while Stopping. The
    // loop starts no acquisition once stopped; one under way is aborted until
    // it ends, or until the bound on a reader that ignores every abort.
    if (handshake.inAcquisition(0)) {
        aborts.abortStale(library);
        retryAborts(0, Wait::StuckBudget);
    }
    guard.lock();
    // The loop leaves its pass at once, unless a host callback or the reader
    // holds it. The loop tells of its end (loopEnded), so that the join
    // below waits no more than its last steps.
    while (!loopEnded) {
        if (mayStrandLocked(began)) {
            // The capture thread, which keeps the module mapped, now owns
            // everything and releases it when the reader lets go; the loop
            // makes no host call on its way out (see the handshake's (d)).
            strandLocked();
            return CAP_OK;
        }
        changed.waitFor(lock, timeOf(Wait::AbortBackoff));
    }
    guard.unlock();
    captureThread->join();
    guard.lock();
    // An abort made with the lock released still uses the library: waited
    // for within the same bound, then left to release everything as it
    // comes out of the reader (leaveAfterAbortLocked).
    while (aborts.anyOutside()) {
        if (mayStrandLocked(began)) {
            delete captureThread;
            captureThread = nullptr;
            strandLocked();
            return CAP_OK;
        }
        changed.waitFor(lock, timeOf(Wait::AbortBackoff));
    }
    return finishStopLocked(guard);
}

bool CertisAdapter::releaseIsMineLocked() const {
    const State now = lifecycle.state();
    return loopEnded && !aborts.anyOutside() &&
           (now == State::Ending || now == State::EndingToDestroy || lifecycle.isStranded());
}

void CertisAdapter::leaveAfterAbortLocked(platform::MutexLock& guard) {
    if (releaseIsMineLocked())
        finishStopLocked(guard);
}

int CertisAdapter::finishStopLocked(platform::MutexLock& guard) {
    const Resources held{library, wake};
    library = nullptr;
    wake = nullptr;
    // The reader's close and unload run its own code: not under the lock.
    // The state still says a stop is in progress, so nobody touches these.
    guard.unlock();
    releaseResources(held);
    guard.lock();
    // A slot 0 that could not wait may have come meanwhile.
    switch (lifecycle.state()) {
    case State::Stopping:
        delete captureThread;
        captureThread = nullptr;
        lifecycle.moveTo(State::Idle);
        return CAP_OK;
    case State::Ending:
    case State::Stranded:
        // The capture thread has ended, or is this one: the next initialize
        // or slot 0 joins it.
        lifecycle.moveTo(State::Idle);
        return CAP_OK;
    case State::StoppingToDestroy:
        delete captureThread;
        captureThread = nullptr;
        break;
    case State::EndingToDestroy:
    case State::StrandedToDestroy:
        // The capture thread, which nobody will join (unless the stop joined
        // it already): it goes unjoined and drops its module reference as it
        // ends (Windows' own threads; a POSIX thread keeps it).
        if (captureThread != nullptr) {
            captureThread->detach();
            delete captureThread;
            captureThread = nullptr;
        }
        break;
    case State::Idle:
    case State::Starting:
    case State::StartingToDestroy:
    case State::Running:
    case State::Destroyed:
        // Only the owner of a stop ends it: the table refuses any other.
        Lifecycle::checkTransition(lifecycle.state(), State::Idle);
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
    lifecycle.moveTo(State::Destroyed);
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
