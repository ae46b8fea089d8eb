// The simulated Certis reader. One process-wide reader, guarded by one mutex.
#include "standins/reader/CertisSimulator.h"

#include "library/CertisApi.h"
#include "standins/reader/FingerprintImage.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

// The cdecl build (standins/CMakeLists.txt): the four vendor functions as a
// vendor that declared them cdecl would build them. Only 32-bit Windows has a
// second convention.
#if defined(CERTIS_SIM_CDECL) && defined(_WIN32) && defined(__i386__)
#undef CERTIS_CALL
#define CERTIS_CALL __attribute__((cdecl))
#endif

#if defined(_WIN32)
#define SIM_EXPORT
#else
#define SIM_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Acquisitions cycle through this many images. The cache for them sits inside the static reader: 8
// x 128400 bytes, about 1 MB.
const uint32_t placementCount = 8;
const int32_t heatingValue = 37;

// Failures still owed to one exported function. The code may stay 0; takeInjectedLocked replaces
// it with CERTIS_SIM_FAILED when the failure is handed out.
struct Injected {
    uint32_t count = 0;
    int32_t code = 0;
};

// The mutex guards all the other fields. A method ending in Locked expects its caller to hold the
// mutex, and the waits release it while they sleep.
struct Reader {
    std::mutex mutex;
    // Shared by waiting acquisitions, held calls and the CertisSim_WaitFor functions. Changes are
    // therefore announced with notify_all, and each waiter checks its own condition again after
    // waking.
    std::condition_variable changed;

    bool plugged = true;
    bool plugPending = false;
    Clock::time_point plugAt;
    int32_t presentCode = CERTIS_OK;

    // Fingers come from three independent sources: this count, one delayed finger, and a periodic
    // one. takeFingerLocked asks them in that order.
    uint32_t fingersWaiting = 0;
    bool fingerPending = false;
    Clock::time_point fingerAt;
    uint32_t periodMs = 0;
    Clock::time_point nextPeriodic;
    bool instant = false;
    bool blockNext = false;
    uint32_t blockMs = 0;

    // True from the start of an acquisition's wait until its result is settled. Certis_Abort reads
    // it to tell a real abort from an ignored one.
    bool acquiring = false;
    bool abortRequested = false;

    // CertisSim_HoldNext, per point: whether the next call there stops,
    // whether one is held now, and whether it may go on.
    struct Hold {
        bool next = false;
        bool held = false;
        bool released = false;
    } holds[CERTIS_SIM_HOLD_POINT_COUNT];
    uint32_t shortReports = 0;
    int32_t reportedSize = 0;

    Injected injected[CERTIS_SIM_FUNCTION_COUNT];
    uint32_t calls[CERTIS_SIM_FUNCTION_COUNT] = {};
    uint32_t violations = 0;
    uint32_t ignoredAborts = 0;
    uint32_t imagesReturned = 0;
    CertisSimFingerprintArguments last = {nullptr, -1, {0, 0, 0, 0, 0}};

    // The seed and the rendered images outlast a reset, so resetting between tests does not pay
    // for rendering again.
    uint32_t seed = 1;
    uint32_t nextPlacement = 0;
    bool rendered[placementCount] = {};
    // Kept only to be compared with the next buffer's address, never read through.
    const unsigned char* lastFilled = nullptr;
    unsigned char images[placementCount][CERTIS_IMAGE_BYTES];

    // Leaves `acquiring` and each hold's `held` alone, because the threads inside those calls
    // clear them on their own way out. An acquisition already waiting is not ended; it wakes and
    // goes on waiting under the default settings.
    void resetLocked() {
        plugged = true;
        plugPending = false;
        presentCode = CERTIS_OK;
        fingersWaiting = 0;
        fingerPending = false;
        periodMs = 0;
        instant = false;
        blockNext = false;
        abortRequested = false;
        for (Hold& hold : holds) {
            hold.next = false;
            hold.released = true; // a held call goes on
        }
        shortReports = 0;
        for (Injected& entry : injected)
            entry = Injected();
        for (uint32_t& count : calls)
            count = 0;
        violations = 0;
        ignoredAborts = 0;
        imagesReturned = 0;
        last = CertisSimFingerprintArguments{nullptr, -1, {0, 0, 0, 0, 0}};
        nextPlacement = 0;
        lastFilled = nullptr;
        changed.notify_all();
    }

    // Applies a delayed plug-in whose time has come.
    void updatePlugLocked(Clock::time_point now) {
        // No timer runs. A delayed plug-in takes effect when a presence probe or an acquisition
        // next looks at the clock.
        if (plugPending && now >= plugAt) {
            plugPending = false;
            plugged = true;
        }
    }

    // Takes a finger if one is on the reader now.
    bool takeFingerLocked(Clock::time_point now) {
        if (fingersWaiting > 0) {
            --fingersWaiting;
            return true;
        }
        if (fingerPending && now >= fingerAt) {
            fingerPending = false;
            return true;
        }
        if (periodMs != 0 && now >= nextPeriodic) {
            // Counting from the due time rather than from now keeps the rhythm free of drift. If a
            // whole period was missed, the backlog is dropped. With a period of 700, a finger due
            // at 700 and taken at 1000 makes the next due at 1400; taken at 2500, the next is due
            // at 3200.
            nextPeriodic += std::chrono::milliseconds(periodMs);
            if (nextPeriodic < now)
                nextPeriodic = now + std::chrono::milliseconds(periodMs);
            return true;
        }
        return false;
    }

    // The earliest moment at which something timed happens, if any.
    bool nextEventLocked(Clock::time_point& when) const {
        bool any = false;
        // `when` is compared only after a first active event has set it, so the caller may pass it
        // uninitialized. It stays untouched when nothing is active.
        auto consider = [&](bool active, Clock::time_point at) {
            if (active && (!any || at < when)) {
                when = at;
                any = true;
            }
        };
        consider(plugPending, plugAt);
        consider(fingerPending, fingerAt);
        consider(periodMs != 0, nextPeriodic);
        return any;
    }

    // Holds the calling thread here if a hold at `point` was asked for.
    void holdIfAskedLocked(int point, std::unique_lock<std::mutex>& guard) {
        Hold& hold = holds[point];
        if (!hold.next)
            return;
        // Disarmed before waiting, so one request stops one call. Clearing `released` also
        // discards any release given before the call got here, so a test must see the call held
        // before it releases it.
        hold.next = false;
        hold.held = true;
        hold.released = false;
        changed.notify_all();
        changed.wait(guard, [&hold] { return hold.released; });
        hold.held = false;
        changed.notify_all();
    }

    // The size a successful acquisition reports.
    int32_t reportedSizeLocked() {
        if (shortReports == 0)
            return CERTIS_IMAGE_BYTES;
        --shortReports;
        return reportedSize;
    }

    bool takeInjectedLocked(int function, int32_t& code) {
        // Uses up one failure per call. `code` is written only when this returns true.
        Injected& entry = injected[function];
        if (entry.count == 0)
            return false;
        --entry.count;
        code = entry.code != 0 ? entry.code : CERTIS_SIM_FAILED;
        return true;
    }

    // Each placement is rendered once, when first needed; later
    // acquisitions only copy it.
    const unsigned char* placementLocked(uint32_t index) {
        if (!rendered[index]) {
            renderFingerprint(images[index], seed, index);
            rendered[index] = true;
        }
        return images[index];
    }

    // False, with nothing changed, for a name that is no behaviour.
    bool setBehaviourLocked(const char* name) {
        // A null name ends the loop before its first comparison and so counts as unknown.
        for (int i = 0; i < CERTIS_SIM_BEHAVIOUR_COUNT && name != nullptr; ++i)
            if (strcmp(name, certisSimBehaviours[i].name) == 0) {
                applyBehaviourLocked(static_cast<CertisSimBehaviourId>(i));
                return true;
            }
        return false;
    }

    // No default: a behaviour without its case here does not compile.
    void applyBehaviourLocked(CertisSimBehaviourId behaviour) {
        // Starting from the defaults keeps behaviours from adding up. The reset already notifies
        // the waiters, but they cannot run until the caller gives up the mutex, so they see the
        // finished behaviour.
        resetLocked();
        switch (behaviour) {
        case CERTIS_SIM_BEHAVIOUR_OFFERS_FINGERS:
            periodMs = certisSimFingerPeriodMs;
            nextPeriodic = Clock::now() + std::chrono::milliseconds(periodMs);
            break;
        case CERTIS_SIM_BEHAVIOUR_UNPLUGGED:
            plugged = false;
            break;
        // The count is an enumerator too, so it needs a case of its own in a switch without a
        // default.
        case CERTIS_SIM_BEHAVIOUR_COUNT:
            break;
        }
    }

    void fillLocked(unsigned char* buffer) {
        if (instant) {
            // Benchmarks measure the plugin, not this copy.
            if (buffer != lastFilled)
                memcpy(buffer, placementLocked(0), CERTIS_IMAGE_BYTES);
        } else {
            // Placements run 0 to 7 and start over, so the tenth image since a reset
            // (nextPlacement 9) is placement 1 again. The counter's own wrap keeps the order,
            // since 2^32 is a multiple of 8.
            memcpy(buffer, placementLocked(nextPlacement % placementCount), CERTIS_IMAGE_BYTES);
            ++nextPlacement;
        }
        lastFilled = buffer;
    }
};

// Lives as long as the module; unloading the module ends it.
Reader theReader;

// A simulated reader installed as the real one gets its behaviour from the
// environment, since nothing calls its controls.
struct BehaviourFromEnvironment {
    // Runs while the module loads. theReader is defined earlier in the same source file, so it is
    // already constructed here.
    BehaviourFromEnvironment() {
        char name[64] = "";
#if defined(_WIN32)
        // The process's own environment, as set since it started too; the
        // C runtime's keeps a copy from its start.
        const DWORD length = GetEnvironmentVariableA(certisSimBehaviourVariable, name, sizeof name);
        // 0 means unset or empty. For a value that does not fit, the call returns the size it
        // would need, so 64 or more means `name` was not filled.
        if (length == 0 || length >= sizeof name)
            return;
#else
        const char* value = getenv(certisSimBehaviourVariable);
        // At most 63 characters pass, which leaves room for the terminator that strcpy writes.
        if (value == nullptr || strlen(value) >= sizeof name)
            return;
        strcpy(name, value);
#endif
        std::lock_guard<std::mutex> guard(theReader.mutex);
        theReader.setBehaviourLocked(name);
    }
} behaviourFromEnvironment;

Reader& reader() {
    return theReader;
}

// Enters and leaves with the mutex held, giving it up only while it sleeps. That is how control
// calls and aborts from other threads get in.
int32_t acquire(Reader& r, std::unique_lock<std::mutex>& guard, unsigned char* buffer,
                int32_t* size) {
    if (r.blockNext) {
        r.blockNext = false;
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(r.blockMs);
        r.acquiring = true;
        r.changed.notify_all();
        // Any control call wakes this wait early, so only the clock decides when it ends.
        while (Clock::now() < until)
            r.changed.wait_until(guard, until);
        r.acquiring = false;
        return CERTIS_SIM_TIMED_OUT;
    }
    r.acquiring = true;
    // An abort sent to a blocked acquisition is accepted but never consumed there. Without this
    // line it would end the next acquisition instead.
    r.abortRequested = false;
    // Wakes CertisSim_WaitForAcquisition. The mutex stays held until the loop sleeps, so an
    // acquisition that finds a finger at once is never seen as waiting.
    r.changed.notify_all();
    int32_t result = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        r.updatePlugLocked(now);
        // The order decides ties: an unplug wins over an abort, and an abort over a finger. A
        // finger passed over this way stays for the next acquisition.
        if (!r.plugged) {
            result = CERTIS_SIM_NOT_PRESENT;
            break;
        }
        if (r.abortRequested) {
            result = CERTIS_SIM_ABORTED;
            break;
        }
        // Instant mode is tested first, so it uses up no placed finger.
        if (r.instant || r.takeFingerLocked(now)) {
            r.fillLocked(buffer);
            *size = r.reportedSizeLocked();
            result = CERTIS_OK;
            break;
        }
        // With something timed ahead, sleep until then at the latest. Otherwise only another call
        // can change the outcome, so the wait has no deadline.
        Clock::time_point when;
        if (r.nextEventLocked(when))
            r.changed.wait_until(guard, when);
        else
            r.changed.wait(guard);
    }
    // Cleared before the hold below, so an abort that arrives during the hold is counted as
    // ignored.
    r.acquiring = false;
    r.abortRequested = false;
    if (result == CERTIS_OK) {
        r.holdIfAskedLocked(CERTIS_SIM_HOLD_AT_END, guard);
        ++r.imagesReturned;
    }
    return result;
}

} // namespace

extern "C" {

SIM_EXPORT int32_t CERTIS_CALL Certis_GetHeating(int32_t* heating) {
    Reader& r = reader();
    std::unique_lock<std::mutex> guard(r.mutex);
    ++r.calls[CERTIS_SIM_GET_HEATING];
    r.holdIfAskedLocked(CERTIS_SIM_HOLD_PROBE, guard);
    int32_t code = 0;
    // Looked up after the hold, so a test can still inject a failure while the probe is held.
    if (r.takeInjectedLocked(CERTIS_SIM_GET_HEATING, code))
        return code;
    if (heating == nullptr)
        ++r.violations;
    else
        *heating = heatingValue;
    r.updatePlugLocked(Clock::now());
    return r.plugged ? r.presentCode : CERTIS_SIM_NOT_PRESENT;
}

SIM_EXPORT int32_t CERTIS_CALL Certis_GetFingerprint(unsigned char* buffer, int32_t* size,
                                                     int32_t a, int32_t b, int32_t c, int32_t d,
                                                     int32_t e) {
    Reader& r = reader();
    std::unique_lock<std::mutex> guard(r.mutex);
    ++r.calls[CERTIS_SIM_GET_FINGERPRINT];
    // Recorded before the checks, so that refused calls can be inspected too.
    r.last.buffer = buffer;
    r.last.sizeValue = size != nullptr ? *size : -1;
    const int32_t extra[5] = {a, b, c, d, e};
    memcpy(r.last.extra, extra, sizeof extra);
    // Refused calls return before the injection and the hold, and so use up neither.
    if (buffer == nullptr || size == nullptr || *size != CERTIS_IMAGE_BYTES || a != 0 || b != 0 ||
        c != 0 || d != 0 || e != 0) {
        ++r.violations;
        return CERTIS_SIM_BAD_ARGUMENT;
    }
    int32_t code = 0;
    if (r.takeInjectedLocked(CERTIS_SIM_GET_FINGERPRINT, code))
        return code;
    // An injected failure has returned by now, which leaves the hold armed for the next call that
    // gets this far.
    r.holdIfAskedLocked(CERTIS_SIM_HOLD_AT_START, guard);
    return acquire(r, guard, buffer, size);
}

SIM_EXPORT int32_t CERTIS_CALL Certis_Abort(void) {
    Reader& r = reader();
    std::unique_lock<std::mutex> guard(r.mutex);
    ++r.calls[CERTIS_SIM_ABORT];
    int32_t code = 0;
    // An injected failure neither reaches the acquisition nor counts as an ignored abort.
    if (!r.takeInjectedLocked(CERTIS_SIM_ABORT, code)) {
        if (!r.acquiring) {
            ++r.ignoredAborts;
            code = CERTIS_SIM_NOT_PENDING;
        } else {
            r.abortRequested = true;
            r.changed.notify_all();
            code = CERTIS_OK;
        }
    }
    r.holdIfAskedLocked(CERTIS_SIM_HOLD_ABORT, guard);
    return code;
}

SIM_EXPORT int32_t CERTIS_CALL Certis_CloseDll(void) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    ++r.calls[CERTIS_SIM_CLOSE_DLL];
    int32_t code = 0;
    if (r.takeInjectedLocked(CERTIS_SIM_CLOSE_DLL, code))
        return code;
    return CERTIS_OK;
}

SIM_EXPORT void CertisSim_Reset(void) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.resetLocked();
}

SIM_EXPORT int CertisSim_SetBehaviour(const char* name) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.setBehaviourLocked(name) ? 1 : 0;
}

SIM_EXPORT void CertisSim_SetPlugged(int plugged) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.plugged = plugged != 0;
    // Cancels a delayed plug-in, which would otherwise undo a removal later.
    r.plugPending = false;
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_PlugAfter(uint32_t ms) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.plugged = false;
    r.plugPending = true;
    r.plugAt = Clock::now() + std::chrono::milliseconds(ms);
    // A waiting acquisition wakes and finds the reader gone. With `ms` 0 the plug-in is already
    // due when it looks, so it keeps waiting.
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_SetPresentCode(int32_t code) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.presentCode = code;
}

SIM_EXPORT void CertisSim_PlaceFinger(void) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Fingers add up: three calls serve three acquisitions.
    ++r.fingersWaiting;
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_PlaceFingerAfter(uint32_t ms) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    // There is one delayed finger at most; a second call before it is due moves it. The
    // notification makes a waiting acquisition work out its deadline again.
    r.fingerPending = true;
    r.fingerAt = Clock::now() + std::chrono::milliseconds(ms);
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_PlaceFingerEvery(uint32_t ms) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.periodMs = ms;
    r.nextPeriodic = Clock::now() + std::chrono::milliseconds(ms);
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_SetInstant(int on) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.instant = on != 0;
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_FailNext(int function, uint32_t count, int32_t code) {
    if (function < 0 || function >= CERTIS_SIM_FUNCTION_COUNT)
        return;
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Replaces what was left of an earlier request, so a count of 0 cancels it.
    r.injected[function].count = count;
    r.injected[function].code = code;
}

SIM_EXPORT void CertisSim_BlockNextAcquisition(uint32_t ms) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.blockNext = true;
    r.blockMs = ms;
}

namespace {
bool isHoldPoint(int point) {
    return point >= 0 && point < CERTIS_SIM_HOLD_POINT_COUNT;
}
} // namespace

SIM_EXPORT void CertisSim_HoldNext(int point) {
    if (!isHoldPoint(point))
        return;
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.holds[point].next = true;
}

SIM_EXPORT int CertisSim_WaitForHold(int point, uint32_t ms) {
    if (!isHoldPoint(point))
        return 0;
    Reader& r = reader();
    std::unique_lock<std::mutex> guard(r.mutex);
    const auto& hold = r.holds[point];
    // Looks at the state before sleeping, so `ms` 0 simply polls.
    r.changed.wait_for(guard, std::chrono::milliseconds(ms), [&hold] { return hold.held; });
    return hold.held ? 1 : 0;
}

SIM_EXPORT void CertisSim_ReleaseHold(int point) {
    if (!isHoldPoint(point))
        return;
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.holds[point].released = true;
    r.changed.notify_all();
}

SIM_EXPORT void CertisSim_ReportSizeNext(uint32_t count, int32_t size) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.shortReports = count;
    r.reportedSize = size;
}

SIM_EXPORT uint32_t CertisSim_CallCount(int function) {
    if (function < 0 || function >= CERTIS_SIM_FUNCTION_COUNT)
        return 0;
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.calls[function];
}

SIM_EXPORT uint32_t CertisSim_Violations(void) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.violations;
}

SIM_EXPORT uint32_t CertisSim_IgnoredAborts(void) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.ignoredAborts;
}

SIM_EXPORT uint32_t CertisSim_ImagesReturned(void) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.imagesReturned;
}

SIM_EXPORT int CertisSim_WaitForAcquisition(uint32_t ms) {
    Reader& r = reader();
    std::unique_lock<std::mutex> guard(r.mutex);
    r.changed.wait_for(guard, std::chrono::milliseconds(ms), [&r] { return r.acquiring; });
    return r.acquiring ? 1 : 0;
}

SIM_EXPORT void CertisSim_LastFingerprintArguments(CertisSimFingerprintArguments* out) {
    if (out == nullptr)
        return;
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    *out = r.last;
}

SIM_EXPORT void CertisSim_SetSeed(uint32_t seed) {
    Reader& r = reader();
    std::lock_guard<std::mutex> guard(r.mutex);
    // The same seed keeps the rendered images. Either way the sequence restarts at placement 0,
    // which makes a run repeatable.
    if (seed != r.seed) {
        r.seed = seed;
        for (bool& done : r.rendered)
            done = false;
    }
    r.nextPlacement = 0;
    // Makes the next instant acquisition copy even into the same buffer, which may still hold an
    // image of the old seed.
    r.lastFilled = nullptr;
}
}
