// The reader's abort: one at a time, the requests left for the thread inside
// it, the retries, and the aborts made with the lifecycle lock released.
#include "plugin/Aborts.h"

#include "library/CertisLibrary.h"
#include "plugin/CaptureHandshake.h"

namespace {

// What a retry aborts with: the library as it is at that retry.
struct RetryContext {
    Aborts* aborts;
    CertisLibrary* const* library;
};

bool abortStaleOf(void* context) {
    RetryContext* retry = static_cast<RetryContext*>(context);
    return retry->aborts->abortStale(*retry->library);
}

} // namespace

Aborts::Aborts(const CaptureHandshake& captureHandshake)
    : handshake(captureHandshake), outside(0), aborting(false), abortWanted(false) {}

bool Aborts::abortStale(CertisLibrary* reader) {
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

void Aborts::retry(CertisLibrary* const& library, uint32_t capture, uint32_t budgetMs,
                   uint32_t maxGapMs) {
    RetryContext context{this, &library};
    handshake.waitOut(capture, &abortStaleOf, &context, budgetMs, maxGapMs);
}

AbortOutsideLock::AbortOutsideLock(Aborts& counted, platform::MutexLock& held,
                                   platform::Condition& changedSignal)
    : aborts(counted), guard(held), changed(changedSignal) {
    ++aborts.outside;
    guard.unlock();
}

AbortOutsideLock::~AbortOutsideLock() {
    guard.lock();
    if (--aborts.outside == 0)
        changed.notifyAll();
}
