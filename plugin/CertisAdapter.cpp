// The plugin's slots and its lifecycle. The capture loop is in CaptureLoop.cpp.
#include "plugin/CertisAdapter.h"

#include "library/CertisLibrary.h"
#include "platform/Failure.h"
#include "platform/Time.h"
#include "thread/Thread.h"
#include "trace/Trace.h"

#include <new>
#include <string.h>

namespace {

const char shortNameConstant[] = "Cert";
const char sensorIdConstant[] = "Certis";

// Set while the load-time registration runs the host's entry point.
std::atomic<bool> registering{false};

#if defined(CERTIS_TEST_SEAMS)
std::atomic<unsigned long> rowsTaken[CertisAdapter::transitionCount];
std::atomic<CertisAdapter::WaitObserver> waitObserver{nullptr};
std::atomic<CertisAdapter::StartingHook> startingHook{nullptr};
#endif

} // namespace

static_assert(CAP_IMAGE_WIDTH * CAP_IMAGE_HEIGHT == CERTIS_IMAGE_BYTES,
              "the host is given the image the reader fills");

CertisAdapter::CertisAdapter()
    : shortNameText(shortNameConstant), sensorId(sensorIdConstant), library(nullptr),
      captureThread(nullptr), wake(nullptr), destroyFlags(0), abortsOutside(0), waiters(0),
      loopEnded(false), unplugEnded(0), plugCallback(nullptr), state(State::Idle),
      loopRunning(false), aborting(false), abortWanted(false), hostCallsEnded(false),
      plugged(false), tracing(false) {}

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

size_t CertisAdapter::rowOf(State from, State to) {
    for (size_t row = 0; row < transitionCount; ++row)
        if (transitions[row].from == from && transitions[row].to == to)
            return row;
    return transitionCount;
}

__attribute__((cold)) const char* CertisAdapter::nameOf(State state) {
    switch (state) {
    case State::Idle:
        return "Idle";
    case State::Starting:
        return "Starting";
    case State::StartingToDestroy:
        return "StartingToDestroy";
    case State::Running:
        return "Running";
    case State::Stopping:
        return "Stopping";
    case State::StoppingToDestroy:
        return "StoppingToDestroy";
    case State::Ending:
        return "Ending";
    case State::EndingToDestroy:
        return "EndingToDestroy";
    case State::Stranded:
        return "Stranded";
    case State::StrandedToDestroy:
        return "StrandedToDestroy";
    case State::Destroyed:
        return "Destroyed";
    }
    return "?";
}

void CertisAdapter::checkTransition(State from, State to) {
    if (rowOf(from, to) != transitionCount)
        return;
    // A state the table does not know of would be worse than no plugin.
    const char* const parts[] = {
        "CertisPlugin: a transition missing from the table: ", nameOf(from), " -> ", nameOf(to)};
    char message[96];
    size_t length = 0;
    for (const char* part : parts)
        for (const char* c = part; *c != '\0' && length + 1 < sizeof message; ++c)
            message[length++] = *c;
    message[length] = '\0';
    platform::failFast(message);
}

#if defined(CERTIS_TEST_SEAMS)
unsigned long CertisAdapter::transitionsTakenForTesting(State from, State to) {
    const size_t row = rowOf(from, to);
    return row < transitionCount ? rowsTaken[row].load() : 0;
}

void CertisAdapter::observeWaitsForTesting(WaitObserver observer) {
    waitObserver.store(observer);
}

void CertisAdapter::whileStartingForTesting(StartingHook hook) {
    startingHook.store(hook);
}

void CertisAdapter::observeWait(Wait wait, uint32_t milliseconds) {
    WaitObserver observer = waitObserver.load();
    if (observer != nullptr)
        observer(wait, milliseconds);
}
#endif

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
    case State::Stranded:
    case State::StrandedToDestroy:
    case State::Destroyed:
        return false;
    }
    return false;
}

bool CertisAdapter::isStranded(State state) {
    return state == State::Stranded || state == State::StrandedToDestroy;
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
    case State::Stranded:
        return State::StrandedToDestroy;
    case State::Running:
    case State::StartingToDestroy:
    case State::StoppingToDestroy:
    case State::EndingToDestroy:
    case State::StrandedToDestroy:
    case State::Destroyed:
        break;
    }
    return state;
}

// Out of line: every transition goes through this one copy of the check.
__attribute__((noinline)) void CertisAdapter::moveTo(State next) {
    checkTransition(state, next);
    if (trace::on())
        trace::line<trace::words::transition>(nameOf(state), nameOf(next));
#if defined(CERTIS_TEST_SEAMS)
    ++rowsTaken[rowOf(state, next)];
#endif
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
    const uint32_t began = platform::tickCount();
    while (isTransitional(state)) {
        // A loop that ends itself has no host thread to give up on it: the
        // first waiter past the bound does.
        if (state == State::Ending && mayStrandLocked(began)) {
            moveTo(State::Stranded);
            break;
        }
        changed.waitFor(lock, CAP_ABORT_BACKOFF_MAX_MS);
    }
    --waiters;
    changed.notifyAll(); // whoever frees the object waits for the waiters
    return true;
}

bool CertisAdapter::mayStrandLocked(uint32_t began) const {
    // A loop in a host call is the host's to end, however long it takes.
    return !loopEnded && platform::tickCount() - began >= CAP_STUCK_READER_MS &&
           !handshake.inHostCall();
}

bool CertisAdapter::beginStopLocked(State next) {
    moveTo(next);
    loopRunning.store(false);
    const bool abortNeeded = handshake.stop() != 0 || handshake.inAcquisition(0);
    platform::raiseWakeSignal(wake);
    return abortNeeded;
}

bool CertisAdapter::abortStale(CertisLibrary* reader) {
    // Several threads may be stopping at once; the reader gets one abort at
    // a time, and its entry is bound by one thread at a time. The request is
    // left before the try, and the aborting thread looks for requests after
    // it is out (both sequentially consistent): either this thread gets to
    // abort, or the one in the reader sees the request and aborts again.
    abortWanted.store(true);
    bool made = false;
    while (!aborting.exchange(true)) {
        // An acquisition of the active capture is not this abort's to end.
        if (abortWanted.exchange(false) && handshake.staleAcquisition() != 0) {
            reader->abort();
            made = true;
        }
        aborting.store(false);
        if (!abortWanted.load())
            break;
    }
    return made;
}

bool CertisAdapter::abortStaleOf(void* adapter) {
    CertisAdapter* self = static_cast<CertisAdapter*>(adapter);
    return self->abortStale(self->library);
}

void CertisAdapter::retryAborts(uint32_t capture, Wait budget, uint32_t budgetMs) {
    observeWait(budget, budgetMs);
    observeWait(Wait::AbortBackoff, CAP_ABORT_BACKOFF_MAX_MS);
    handshake.waitOut(capture, &CertisAdapter::abortStaleOf, this, budgetMs,
                      CAP_ABORT_BACKOFF_MAX_MS);
}

void CertisAdapter::abortOutsideLocked(platform::MutexLock& guard, CertisLibrary* reader) {
    ++abortsOutside;
    guard.unlock();
    abortStale(reader);
    guard.lock();
    if (--abortsOutside == 0)
        changed.notifyAll();
}

int CertisAdapter::stopLoopLocked(platform::MutexLock& guard) {
    const uint32_t began = platform::tickCount();
    guard.unlock();
    // Only this call touches the thread and the library while Stopping. The
    // loop starts no acquisition once stopped; one under way is aborted until
    // it ends, or until the bound on a reader that ignores every abort.
    if (handshake.inAcquisition(0)) {
        abortStale(library);
        retryAborts(0, Wait::StuckBudget, CAP_STUCK_READER_MS);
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
            moveTo(state == State::Stopping ? State::Stranded : State::StrandedToDestroy);
            return CAP_OK;
        }
        changed.waitFor(lock, CAP_ABORT_BACKOFF_MAX_MS);
    }
    guard.unlock();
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
    case State::Stranded:
        // This is the capture thread; the next initialize or slot 0 joins it.
        moveTo(State::Idle);
        return CAP_OK;
    case State::StoppingToDestroy:
        delete captureThread;
        captureThread = nullptr;
        break;
    case State::EndingToDestroy:
    case State::StrandedToDestroy:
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
        // Only the owner of a stop ends it: the table refuses any other.
        checkTransition(state, State::Idle);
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
// Each traces its call and answer around its body, while the trace is on.

namespace {

int unsupported(const char* slot, int count, uint32_t first, uint32_t second = 0,
                uint32_t third = 0) {
    if (!trace::on())
        return CAP_ERROR_NOT_SUPPORTED;
    const uint64_t began =
        count == 1   ? trace::line<trace::words::unsupportedBegins1>(slot, first)
        : count == 2 ? trace::line<trace::words::unsupportedBegins2>(slot, first, second)
                     : trace::line<trace::words::unsupportedBegins3>(slot, first, second, third);
    trace::line<trace::words::slotReturns>(slot, CAP_ERROR_NOT_SUPPORTED, began);
    return CAP_ERROR_NOT_SUPPORTED;
}

} // namespace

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
    if (!registering.load())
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

void* CertisAdapter::destroyBody(uint32_t flags) {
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
        case State::StrandedToDestroy:
            return this; // a second slot 0: the first one ends the object
        case State::Stranded:
            // Nobody can wait for a reader that holds on: the loop frees the
            // object once it lets go.
            destroyFlags = flags;
            moveTo(State::StrandedToDestroy);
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

int CertisAdapter::startCaptureBody(const char* id, StatusCallback newStatusCallback,
                                    ImageCallback newImageCallback) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    if (state != State::Running)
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
    ++abortsOutside;
    guard.unlock();
    abortStale(reader);
    retryAborts(stale, Wait::StopBudget, CAP_STOP_RETRY_MS);
    guard.lock();
    if (--abortsOutside == 0)
        changed.notifyAll();
    return CAP_OK;
}

int CertisAdapter::stopCaptureBody(const char* id) {
    if (id == nullptr || strcmp(id, sensorId) != 0)
        return CAP_ERROR_INVALID_ID;
    platform::MutexLock guard(lock);
    // During a stop the capture has already ended: the answer is the one
    // after it, at once, since waiting would wait for the loop's callbacks.
    if (state != State::Running)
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
    ++abortsOutside;
    guard.unlock();
    platform::raiseWakeSignal(signal); // ends a pause after a failed acquisition
    abortStale(reader);
    // From a callback the loop, which this thread runs, is in no acquisition.
    // Otherwise a few retries, for an abort that came before the acquisition
    // waited, but never a wait on a reader that ignores them.
    if (!fromLoop)
        retryAborts(capture, Wait::StopBudget, CAP_STOP_RETRY_MS);
    guard.lock();
    if (--abortsOutside == 0)
        changed.notifyAll();
    return CAP_OK;
}

int CertisAdapter::initializeBody(StatusCallback newPlugCallback) {
    platform::MutexLock guard(lock);
    // After a transition in progress on another thread; where that cannot be
    // waited for, the plugin is still taken. While the reader holds on to a
    // stranded loop, it cannot be used.
    if (!waitForTransitionLocked())
        return CAP_ERROR_ALREADY_INITIALIZED;
    if (isStranded(state))
        return CAP_ERROR_LIBRARY;
    if (state != State::Idle)
        return CAP_ERROR_ALREADY_INITIALIZED;
    joinEndedThreadLocked();
    plugCallback = newPlugCallback;
    moveTo(State::Starting);

    // Loading runs the reader library's own start-up code: not under the lock.
    guard.unlock();
#if defined(CERTIS_TEST_SEAMS)
    if (StartingHook hook = startingHook.load())
        hook(this);
#endif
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
            loopEnded = false;
            unplugEnded = 0;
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

int CertisAdapter::finalizeBody() {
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

int CertisAdapter::reserved6(uint32_t first, uint32_t second) {
    return unsupported("reserved6", 2, first, second);
}
int CertisAdapter::reserved7(uint32_t first) {
    return unsupported("reserved7", 1, first);
}
int CertisAdapter::reserved8(uint32_t first, uint32_t second) {
    return unsupported("reserved8", 2, first, second);
}
int CertisAdapter::reserved9(uint32_t first, uint32_t second) {
    return unsupported("reserved9", 2, first, second);
}
int CertisAdapter::reserved10(uint32_t first, uint32_t second) {
    return unsupported("reserved10", 2, first, second);
}
int CertisAdapter::reserved11(uint32_t first, uint32_t second) {
    return unsupported("reserved11", 2, first, second);
}
int CertisAdapter::reserved12(uint32_t first, uint32_t second) {
    return unsupported("reserved12", 2, first, second);
}
int CertisAdapter::reserved13(uint32_t first, uint32_t second) {
    return unsupported("reserved13", 2, first, second);
}
int CertisAdapter::reserved14(uint32_t first, uint32_t second) {
    return unsupported("reserved14", 2, first, second);
}
int CertisAdapter::reserved15(uint32_t first, uint32_t second) {
    return unsupported("reserved15", 2, first, second);
}
int CertisAdapter::reserved16(uint32_t first, uint32_t second) {
    return unsupported("reserved16", 2, first, second);
}
int CertisAdapter::reserved17(uint32_t first, uint32_t second) {
    return unsupported("reserved17", 2, first, second);
}
int CertisAdapter::reserved18(uint32_t first, uint32_t second) {
    return unsupported("reserved18", 2, first, second);
}
int CertisAdapter::reserved19(uint32_t first, uint32_t second) {
    return unsupported("reserved19", 2, first, second);
}
int CertisAdapter::reserved20(uint32_t first, uint32_t second, uint32_t third) {
    return unsupported("reserved20", 3, first, second, third);
}
int CertisAdapter::reserved21(uint32_t first, uint32_t second, uint32_t third) {
    return unsupported("reserved21", 3, first, second, third);
}
