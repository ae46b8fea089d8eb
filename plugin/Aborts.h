// The reader's abort as the threads that start, stop and end a capture make
// it for the loop's acquisition: one abort in the reader at a time, a
// request left for the thread inside it, the retries of a stop, and the count
// of the aborts made with the lifecycle lock released (AbortOutsideLock), for
// which no stop releases the library.
#ifndef CERTIS_PLUGIN_ABORTS_H
#define CERTIS_PLUGIN_ABORTS_H

#include "platform/Lock.h"

#include <atomic>
#include <stdint.h>

class CaptureHandshake;
class CertisLibrary;

class Aborts {
  public:
    explicit Aborts(const CaptureHandshake& handshake);
    Aborts(const Aborts&) = delete;
    Aborts& operator=(const Aborts&) = delete;

    // Sees to it that an abort reaches the loop's acquisition if it belongs
    // to a capture that is no longer the active one: makes the reader's
    // abort, or, when another thread is making one, leaves the request to
    // that thread, which makes another once its own is back. The reader gets
    // one abort at a time. Returns whether this call made one.
    bool abortStale(CertisLibrary* reader);

    // Retries the reader's abort until the loop is out of the acquisition of
    // `capture` (any when 0), within `budgetMs` of its own waiting and with
    // gaps of at most `maxGapMs` (see CaptureHandshake::waitOut). Each retry
    // is an abortStale of `library` as it is then, which must be held for it.
    void retry(CertisLibrary* const& library, uint32_t capture, uint32_t budgetMs,
               uint32_t maxGapMs);

    // Whether an abort made with the lifecycle lock released is in progress:
    // it still uses the library. Under the lifecycle lock.
    bool anyOutside() const { return outside != 0; }

  private:
    friend class AbortOutsideLock;

    const CaptureHandshake& handshake;
    // Aborts in progress with the lifecycle lock released; under that lock.
    int outside;
    // Set while a thread is inside the reader's abort.
    std::atomic<bool> aborting;
    // Set by a thread that wants an abort made; taken by the thread that
    // makes one (see abortStale).
    std::atomic<bool> abortWanted;
};

// An abort made with the lifecycle lock released by a thread that does not
// end the stop, for the scope of this object: made with the lock held
// (`guard`), it counts the abort and releases the lock; as it ends it takes
// the lock back and, once the last such abort is back, tells `changed`, for
// the stop that waits to release the library. A stop that gave up waiting
// leaves that release to the last one back (CertisAdapter's
// leaveAfterAbortLocked, after this scope).
class AbortOutsideLock {
  public:
    AbortOutsideLock(Aborts& aborts, platform::MutexLock& guard, platform::Condition& changed);
    ~AbortOutsideLock();
    AbortOutsideLock(const AbortOutsideLock&) = delete;
    AbortOutsideLock& operator=(const AbortOutsideLock&) = delete;

  private:
    Aborts& aborts;
    platform::MutexLock& guard;
    platform::Condition& changed;
};

#endif
