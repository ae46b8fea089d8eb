// The adapter's fuzz target: each input is a small program (Program.h) of
// host calls from up to three host threads, events of the simulated reader
// and what the callbacks do, run against one new CertisAdapter under
// AddressSanitizer and UndefinedBehaviorSanitizer, with the lifecycle table's
// check live (a Debug build keeps moveTo's assert).
//
// Checked in the callbacks and after each input; a violation prints what
// broke and the program, and aborts, so that libFuzzer keeps the input:
// - no bracket (11, image, 10) begins for an image the reader returned after
//   a stopCapture of that capture had answered (the reader counts the images
//   it returned; a bracket's image is the latest one);
// - no image of an acquisition begun before a capture was started reaches
//   that capture's callbacks (each capture has callbacks of its own);
// - brackets are whole and never interleaved with plug events; plug events
//   alternate 21, 20, 21 ... for each initialize;
// - no callback of a plugin's session follows the answer of a finalize on a
//   host thread, nor anything the answer of slot 0;
// - every status code is one that some one-at-a-time order of the calls in
//   flight allows, and slot 0 returns the object's address;
// - every call answers: a watchdog aborts, naming the calls in progress, when
//   an input runs longer than a generous bound (CERTIS_FUZZ_HANG_MS, 30 s);
// - a host that holds its own lock across startCapture, stopCapture and
//   initialize, while callbacks take it, never deadlocks (the host's rules
//   forbid that lock across finalize and slot 0, and across an initialize
//   that may meet another thread's finalize, so the harness never does so);
// - after the input the object is gone, no thread of it is left, the reader
//   saw no bad argument and no acquisition waits, and the image buffer is
//   clear. The simulated reader is reset, so inputs are independent.
#include "library/CertisApi.h"
#include "osutil/Resources.h"
#include "platform/Module.h"
#include "platform/Time.h"
#include "plugin/CertisAdapter.h"
#include "tests/fuzz/Program.h"
#include "tests/support/TestSupport.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

using namespace fuzz;
using testing_support::nowMs;
using testing_support::Simulator;

namespace {

const char* const sensorId = "Certis";
constexpr uint32_t unset = UINT32_MAX;
constexpr int captureSetCount = 64;
constexpr int plugSetCount = 16;
constexpr int queueCapacity = 8;
// How long the program waits for a host call's answer before it goes on,
// unless the operation says not to wait at all; and the bounds of Settle,
// WaitForAcquisition and ReleaseHold.
constexpr double answerWaitMs = 3;
constexpr double settleMs = 50;
constexpr uint32_t acquisitionWaitMs = 5;
constexpr uint32_t holdWaitMs = 5;

// --- The process's own ------------------------------------------------------

Simulator* simulator = nullptr;
unsigned hangLimitMs = 30000;
bool tracing = false; // CERTIS_FUZZ_TRACE: each operation and answer on stderr

void trace(const char* format, ...) {
    if (!tracing)
        return;
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "[%9.3f] ", nowMs());
    vfprintf(stderr, format, arguments);
    fprintf(stderr, "\n");
    va_end(arguments);
}
const Program* program = nullptr;
std::atomic<double> inputStartedMs{0};
std::atomic<const char*> programStep{""};

// One host thread, or the program's own thread while the plugin registers or
// is destroyed at the end: which call it is in, and since when.
struct Caller {
    char name[32];
    std::atomic<bool> busy{false};
    // Set once the call has taken the plugin's lock: from then on the plugin
    // keeps the object until the call is out, so a slot 0 may meet it.
    std::atomic<bool> entered{false};
    std::atomic<const char*> call{nullptr};
    std::atomic<double> sinceMs{0};
};
Caller callers[hostThreadCount + 1];
Caller& programCaller = callers[hostThreadCount];
thread_local Caller* currentCaller = nullptr;

// The object under test, and the bytes it occupies (to tell its lock).
std::atomic<CertisAdapter*> adapter{nullptr};
std::atomic<uintptr_t> objectBegin{0}, objectEnd{0};

void printProgram() {
    if (program == nullptr)
        return;
    static const char* const actionNames[] = {"nothing",  "stop",   "start",
                                              "finalize", "slot 0", "host lock"};
    static const char* const callbackNames[] = {"plug", "finger-down", "image", "finger-up"};
    fprintf(stderr, "program: registration: %s\n",
            registrationSequences[program->registration].name);
    for (int kind = 0; kind < callbackCount; ++kind)
        fprintf(stderr, "  %s callback: %s, %s\n", callbackNames[kind],
                actionNames[static_cast<int>(program->actions[kind][0])],
                actionNames[static_cast<int>(program->actions[kind][1])]);
    for (int i = 0; i < program->operationCount; ++i)
        fprintf(stderr, "  %2d: %s (%u)\n", i, codeName(program->operations[i].code),
                program->operations[i].argument);
}

void printCallsInProgress() {
    const double now = nowMs();
    fprintf(stderr, "program step: %s\n", programStep.load());
    for (const Caller& caller : callers)
        if (caller.busy.load())
            fprintf(stderr, "%s: in %s for %.0f ms%s\n", caller.name,
                    caller.call.load() != nullptr ? caller.call.load() : "?",
                    now - caller.sinceMs.load(), caller.entered.load() ? "" : " (not yet inside)");
}

[[noreturn]] void violation(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "\ncertis_fuzz: VIOLATION: ");
    vfprintf(stderr, format, arguments);
    fprintf(stderr, "\n");
    va_end(arguments);
    printCallsInProgress();
    printProgram();
    fflush(stderr);
    abort();
}

void watchdog() {
    for (;;) {
        platform::sleepMs(100);
        const double started = inputStartedMs.load();
        if (started != 0 && nowMs() - started > hangLimitMs) {
            fprintf(stderr, "\ncertis_fuzz: HANG: the input has run for more than %u ms\n",
                    hangLimitMs);
            printCallsInProgress();
            printProgram();
            fflush(stderr);
            abort();
        }
    }
}

} // namespace

// Tells when a call has taken the plugin's lock: every lock the product
// takes goes through here (the target links with --wrap=pthread_mutex_lock),
// and the plugin's own lives inside the object.
extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);
extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
    const int result = __real_pthread_mutex_lock(mutex);
    Caller* caller = currentCaller;
    const uintptr_t address = reinterpret_cast<uintptr_t>(mutex);
    if (caller != nullptr && address >= objectBegin.load(std::memory_order_relaxed) &&
        address < objectEnd.load(std::memory_order_relaxed))
        caller->entered.store(true);
    return result;
}

namespace {

// --- Who may call: slot 0 closes the door -------------------------------------

// Guards the callers' busy flags and `doorClosed`. Never held across a call
// of the plugin.
std::mutex doorMutex;
bool doorClosed = false;                      // a slot 0 is on its way: no new call
std::atomic<bool> hostDestroyReturned{false}; // nothing may follow
std::atomic<bool> callbackDestroyed{false};   // slot 0 from a callback returned
std::atomic<bool> bracketCut{false};          // that slot 0 came inside a bracket

bool beginCall(Caller& caller, const char* call) {
    std::lock_guard<std::mutex> guard(doorMutex);
    if (doorClosed)
        return false;
    caller.entered = false;
    caller.call = call;
    caller.sinceMs = nowMs();
    caller.busy = true;
    return true;
}

void endCall(Caller& caller) {
    std::lock_guard<std::mutex> guard(doorMutex);
    caller.busy = false;
    caller.call = nullptr;
}

// Whether every call in progress but `self`'s has taken the plugin's lock, so
// that a slot 0 now frees the object only after it.
bool othersInsideLocked(const Caller* self) {
    for (const Caller& caller : callers)
        if (&caller != self && caller.busy.load() && !caller.entered.load())
            return false;
    return true;
}

// --- What a one-at-a-time order allows ------------------------------------------

// The plugin's lifecycle as the answers of initialize and finalize tell it,
// known only while those calls do not overlap. Ending: finalized while it
// registered, the capture thread ending itself.
enum class Known { Unknown, Idle, Running, Ending };

std::mutex lifecycleMutex;
Known known = Known::Idle;
int lifecycleInFlight = 0; // initialize, finalize and slot 0 calls in progress
uint64_t lifecycleEpoch = 0;

struct View {
    Known known;
    uint64_t epoch;
};
View view() {
    std::lock_guard<std::mutex> guard(lifecycleMutex);
    return View{lifecycleInFlight == 0 ? known : Known::Unknown, lifecycleEpoch};
}
// What the view says, if no lifecycle call began or ended since it was taken.
Known heldThroughout(const View& seen) {
    std::lock_guard<std::mutex> guard(lifecycleMutex);
    return lifecycleEpoch == seen.epoch ? seen.known : Known::Unknown;
}

struct LifecycleCall {
    bool alone;
    Known before;
    uint64_t epoch;
};
LifecycleCall beginLifecycle() {
    std::lock_guard<std::mutex> guard(lifecycleMutex);
    LifecycleCall call{lifecycleInFlight == 0, lifecycleInFlight == 0 ? known : Known::Unknown, 0};
    ++lifecycleInFlight;
    call.epoch = ++lifecycleEpoch;
    return call;
}
// Returns whether the call was alone throughout; the state it left is
// `after` then, else unknown.
bool endLifecycle(const LifecycleCall& call, Known after) {
    std::lock_guard<std::mutex> guard(lifecycleMutex);
    const bool alone = call.alone && lifecycleEpoch == call.epoch;
    --lifecycleInFlight;
    ++lifecycleEpoch;
    known = alone ? after : Known::Unknown;
    return alone;
}

void expectCode(int code, std::initializer_list<int> allowed, const char* what, Known state) {
    trace("%s: %d", what, code);
    if (std::find(allowed.begin(), allowed.end(), code) != allowed.end())
        return;
    static const char* const names[] = {"unknown", "idle", "running",
                                        "finalized while registering"};
    violation("%s answered %d, which no one-at-a-time order allows (the plugin %s)", what, code,
              names[static_cast<int>(state)]);
}

// --- Captures and sessions, each with callbacks of its own ----------------------

// Sequence numbers of answers and of the starts of calls, in one order.
std::atomic<uint64_t> sequence{0};

struct CaptureSet {
    std::atomic<bool> used{false};     // a startCapture was given its callbacks
    std::atomic<bool> rejected{false}; // that startCapture failed
    std::atomic<bool> closed{false};   // a finalize answered after it started
    std::atomic<uint64_t> startAnswered{0};
    std::atomic<uint32_t> acquisitionsBefore{0}; // the reader's acquisitions before the start
    std::atomic<uint32_t> imagesAtStop{unset};   // the reader's images once a stop answered
    std::atomic<int> callbacks{0};
    void reset() {
        used = rejected = closed = false;
        startAnswered = 0;
        acquisitionsBefore = 0;
        imagesAtStop = unset;
        callbacks = 0;
    }
};
CaptureSet captureSets[captureSetCount];
std::atomic<int> nextCaptureSet{0};

struct PlugSet {
    std::atomic<bool> used{false}, rejected{false}, closed{false};
    std::atomic<uint64_t> startAnswered{0};
    std::atomic<int> callbacks{0};
    std::atomic<int> lastEvent{0};
    void reset() {
        used = rejected = closed = false;
        startAnswered = 0;
        callbacks = 0;
        lastEvent = 0;
    }
};
PlugSet plugSets[plugSetCount];
std::atomic<int> nextPlugSet{0};

// The one open bracket (the plugin has one capture thread at a time).
std::atomic<int> bracketSet{-1};
std::atomic<int> bracketPhase{0}; // 1 after 11, 2 after the image
std::atomic<unsigned> callbackCalls[callbackCount];

// The host's own lock, held across some calls and taken by callbacks.
std::mutex hostLock;
std::atomic<int> hostLockWaiters{0}; // callbacks waiting for it
// How long a host holding its lock for a stopCapture waits, at most, for a
// callback to wait for that lock before it makes the call.
constexpr double lockedStopWaitMs = 2;
// Keeps a host initialize under that lock from meeting a finalize or slot 0
// on another host thread (the host's rules forbid it): those hold it shared.
std::shared_mutex finalizeGate;
// Set when the registration left a capture thread ending itself: an
// initialize would wait for it, so none is made under the host lock.
bool endingAfterRegistration = false;
bool registering = false;
// Set once the program made the reader hang in a call: finalize may then give
// up on the capture thread, and initialize answer -1 until it has ended.
std::atomic<bool> readerStuck{false};

void onStatus(int set, const char* id, int event);
void onImage(int set, const char* id, int width, int height, const unsigned char* image,
             int xResolution, int yResolution);
void onPlug(int set, const char* id, int event);

template <int Set> void CAP_CALLBACK statusOf(const char* id, int event) {
    onStatus(Set, id, event);
}
template <int Set>
void CAP_CALLBACK imageOf(const char* id, int width, int height, const unsigned char* image,
                          int xResolution, int yResolution) {
    onImage(Set, id, width, height, image, xResolution, yResolution);
}
template <int Set> void CAP_CALLBACK plugOf(const char* id, int event) {
    onPlug(Set, id, event);
}
template <int... Sets>
constexpr std::array<StatusCallback, sizeof...(Sets)>
statusTable(std::integer_sequence<int, Sets...>) {
    return {&statusOf<Sets>...};
}
template <int... Sets>
constexpr std::array<ImageCallback, sizeof...(Sets)>
imageTable(std::integer_sequence<int, Sets...>) {
    return {&imageOf<Sets>...};
}
template <int... Sets>
constexpr std::array<StatusCallback, sizeof...(Sets)>
plugTable(std::integer_sequence<int, Sets...>) {
    return {&plugOf<Sets>...};
}
const auto statusCallbacks = statusTable(std::make_integer_sequence<int, captureSetCount>());
const auto imageCallbacks = imageTable(std::make_integer_sequence<int, captureSetCount>());
const auto plugCallbacks = plugTable(std::make_integer_sequence<int, plugSetCount>());

// Once a stop answered, the captures whose start had answered before the stop
// began are over: record the reader's image count for them.
void stopAnswered(uint64_t began) {
    const uint32_t images = simulator->imagesReturned();
    for (CaptureSet& set : captureSets) {
        const uint64_t started = set.startAnswered.load();
        uint32_t expected = unset;
        if (started != 0 && started < began)
            set.imagesAtStop.compare_exchange_strong(expected, images);
    }
}

// Once a finalize on a host thread answered, the sessions and captures
// started before it began get no more callbacks.
void finalizeAnswered(uint64_t began) {
    for (CaptureSet& set : captureSets) {
        const uint64_t started = set.startAnswered.load();
        if (started != 0 && started < began)
            set.closed = true;
    }
    for (PlugSet& set : plugSets) {
        const uint64_t started = set.startAnswered.load();
        if (started != 0 && started < began)
            set.closed = true;
    }
}

// --- The calls, from host threads and from callbacks ------------------------------

CertisAdapter* object() {
    return adapter.load();
}

void callStart(bool fromCallback) {
    const int index = nextCaptureSet++;
    if (index >= captureSetCount)
        return; // no callbacks left for a new capture
    CaptureSet& set = captureSets[index];
    set.acquisitionsBefore = simulator->callCount(CERTIS_SIM_GET_FINGERPRINT);
    set.used = true;
    const View seen = view();
    const int code =
        object()->startCapture(sensorId, statusCallbacks[index], imageCallbacks[index], 0);
    const uint64_t answered = ++sequence;
    const Known state = heldThroughout(seen);
    const char* what = fromCallback ? "startCapture in a callback" : "startCapture";
    if (state == Known::Running)
        expectCode(code, {CAP_OK, CAP_ERROR_ALREADY_CAPTURING}, what, state);
    else if ((state == Known::Idle || state == Known::Ending) && !fromCallback)
        expectCode(code, {CAP_ERROR_NOT_INITIALIZED}, what, state);
    else
        expectCode(code, {CAP_OK, CAP_ERROR_ALREADY_CAPTURING, CAP_ERROR_NOT_INITIALIZED}, what,
                   state);
    if (code == CAP_OK) {
        set.startAnswered = answered;
    } else {
        set.rejected = true;
        if (set.callbacks.load() != 0)
            violation("capture %d got callbacks though its startCapture answered %d", index, code);
    }
}

void callStop(bool fromCallback) {
    const View seen = view();
    const uint64_t began = ++sequence;
    const int code = object()->stopCapture(sensorId);
    const Known state = heldThroughout(seen);
    const char* what = fromCallback ? "stopCapture in a callback" : "stopCapture";
    if (state == Known::Running)
        expectCode(code, {CAP_OK, CAP_ERROR_NOT_CAPTURING}, what, state);
    else if ((state == Known::Idle || state == Known::Ending) && !fromCallback)
        expectCode(code, {CAP_ERROR_NOT_INITIALIZED}, what, state);
    else
        expectCode(code, {CAP_OK, CAP_ERROR_NOT_CAPTURING, CAP_ERROR_NOT_INITIALIZED}, what, state);
    stopAnswered(began);
}

void callInitialize(bool withPlugCallback) {
    int index = -1;
    if (withPlugCallback) {
        index = nextPlugSet++;
        if (index >= plugSetCount)
            index = -1;
        else
            plugSets[index].used = true;
    }
    const LifecycleCall call = beginLifecycle();
    const int code = object()->initialize(index >= 0 ? plugCallbacks[index] : nullptr);
    const uint64_t answered = ++sequence;
    Known after = Known::Unknown;
    if (code == CAP_OK)
        after = Known::Running;
    else if (code == CAP_ERROR_ALREADY_INITIALIZED)
        after = call.before;
    const bool alone = endLifecycle(call, after);
    const Known state = alone ? call.before : Known::Unknown;
    if (state == Known::Running || (state == Known::Ending && registering))
        expectCode(code, {CAP_ERROR_ALREADY_INITIALIZED}, "initialize", state);
    else if (readerStuck.load())
        expectCode(code, {CAP_OK, CAP_ERROR_ALREADY_INITIALIZED, CAP_ERROR_LIBRARY}, "initialize",
                   state);
    else if (state == Known::Idle || state == Known::Ending)
        expectCode(code, {CAP_OK}, "initialize", state);
    else
        expectCode(code, {CAP_OK, CAP_ERROR_ALREADY_INITIALIZED}, "initialize", state);
    if (index < 0)
        return;
    if (code == CAP_OK) {
        plugSets[index].startAnswered = answered;
    } else {
        plugSets[index].rejected = true;
        if (plugSets[index].callbacks.load() != 0)
            violation("plug events reached the callback of an initialize that answered %d", code);
    }
}

void callFinalize() {
    const LifecycleCall call = beginLifecycle();
    const uint64_t began = ++sequence;
    const int code = object()->finalize();
    Known after = Known::Idle;
    if (registering)
        after = code == CAP_OK ? Known::Ending : call.before;
    const bool alone = endLifecycle(call, after);
    const Known state = alone ? call.before : Known::Unknown;
    if (state == Known::Running)
        expectCode(code, {CAP_OK}, "finalize", state);
    else if (state == Known::Idle || state == Known::Ending)
        expectCode(code, {CAP_ERROR_NOT_INITIALIZED}, "finalize", state);
    else
        expectCode(code, {CAP_OK, CAP_ERROR_NOT_INITIALIZED}, "finalize", state);
    // While the plugin registers the capture thread may go on for a while;
    // here the loader's lock would keep it from running at all.
    if (!registering)
        finalizeAnswered(began);
    if (registering && code == CAP_OK)
        endingAfterRegistration = true;
}

void callWrongIds() {
    CertisAdapter* plugin = object();
    expectCode(plugin->startCapture("certis", statusCallbacks[0], imageCallbacks[0], 0),
               {CAP_ERROR_INVALID_ID}, "startCapture with another id", Known::Unknown);
    expectCode(plugin->startCapture(nullptr, nullptr, nullptr, 0), {CAP_ERROR_INVALID_ID},
               "startCapture with no id", Known::Unknown);
    expectCode(plugin->stopCapture("Certis "), {CAP_ERROR_INVALID_ID},
               "stopCapture with another id", Known::Unknown);
    expectCode(plugin->stopCapture(nullptr), {CAP_ERROR_INVALID_ID}, "stopCapture with no id",
               Known::Unknown);
    if (strcmp(plugin->shortName(), "Cert") != 0)
        violation("shortName answered \"%s\"", plugin->shortName());
    const int unsupported[] = {
        plugin->reserved6(1, 2),    plugin->reserved7(1),     plugin->reserved8(1, 2),
        plugin->reserved9(1, 2),    plugin->reserved10(1, 2), plugin->reserved11(1, 2),
        plugin->reserved12(1, 2),   plugin->reserved13(1, 2), plugin->reserved14(1, 2),
        plugin->reserved15(1, 2),   plugin->reserved16(1, 2), plugin->reserved17(1, 2),
        plugin->reserved18(1, 2),   plugin->reserved19(1, 2), plugin->reserved20(1, 2, 3),
        plugin->reserved21(1, 2, 3)};
    for (int code : unsupported)
        expectCode(code, {CAP_ERROR_NOT_SUPPORTED}, "slots 6 to 21", Known::Unknown);
}

// Slot 0 on a host thread: once every other call in progress is inside, so
// that the object is not freed under a call still on its way in.
void hostDestroy(Caller& self, bool whileRegistering) {
    {
        std::lock_guard<std::mutex> guard(doorMutex);
        if (doorClosed)
            return;
        doorClosed = true;
        self.entered = false;
        self.call = "slot 0";
        self.sinceMs = nowMs();
        self.busy = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(doorMutex);
            if (othersInsideLocked(&self))
                break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    CertisAdapter* plugin = object();
    {
        std::shared_lock<std::shared_mutex> gate(finalizeGate);
        beginLifecycle(); // never ends: the object is gone
        void* answer = plugin->destroy(1);
        trace("slot 0 on %s answered", self.name);
        if (answer != plugin)
            violation("slot 0 answered %p, not the object's address %p", answer,
                      static_cast<void*>(plugin));
    }
    // While the plugin registers the capture thread may still finish a
    // bracket; on a host thread nothing may follow.
    if (!whileRegistering)
        hostDestroyReturned = true;
    endCall(self);
}

// Slot 0 from a callback: only when every host call in progress is inside.
void callbackDestroy() {
    {
        std::lock_guard<std::mutex> guard(doorMutex);
        if (callbackDestroyed.load() || !othersInsideLocked(nullptr))
            return;
        doorClosed = true;
    }
    CertisAdapter* plugin = object();
    beginLifecycle();
    void* answer = plugin->destroy(1);
    trace("slot 0 in a callback answered");
    if (answer != plugin)
        violation("slot 0 in a callback answered %p, not the object's address %p", answer,
                  static_cast<void*>(plugin));
    if (bracketSet.load() != -1)
        bracketCut = true;
    callbackDestroyed = true;
}

// --- The callbacks ---------------------------------------------------------------------

void act(Callback kind) {
    const int index = static_cast<int>(kind);
    const unsigned call = callbackCalls[index]++;
    switch (program->actions[index][call % 2]) {
    case Action::Nothing:
    case Action::Count:
        break;
    case Action::Stop:
        callStop(true);
        break;
    case Action::Start:
        callStart(true);
        break;
    case Action::Finalize: {
        const View seen = view();
        const int code = object()->finalize();
        const Known state = heldThroughout(seen);
        if (state == Known::Running)
            expectCode(code, {CAP_ERROR_CAPTURE_THREAD}, "finalize in a callback", state);
        else
            expectCode(code, {CAP_ERROR_CAPTURE_THREAD, CAP_ERROR_NOT_INITIALIZED},
                       "finalize in a callback", state);
        break;
    }
    case Action::Destroy:
        callbackDestroy();
        break;
    case Action::HostLock: {
        ++hostLockWaiters;
        std::lock_guard<std::mutex> held(hostLock);
        --hostLockWaiters;
        break;
    }
    }
}

void checkMayCallBack(const char* what, const char* id) {
    if (hostDestroyReturned.load())
        violation("%s callback after slot 0 on a host thread had returned", what);
    if (callbackDestroyed.load())
        violation("%s callback after slot 0 from a callback", what);
    if (id == nullptr || strcmp(id, sensorId) != 0)
        violation("%s callback with the sensor id \"%s\"", what, id != nullptr ? id : "(null)");
}

void checkCaptureSet(int index, const char* what) {
    CaptureSet& set = captureSets[index];
    if (!set.used.load())
        violation("%s callback of capture %d, never given to a startCapture", what, index);
    if (set.rejected.load())
        violation("%s callback of capture %d, whose startCapture failed", what, index);
    if (set.closed.load())
        violation("%s callback of capture %d after a finalize had answered", what, index);
    ++set.callbacks;
}

void onStatus(int index, const char* id, int event) {
    const char* what = event == CAP_EVENT_FINGER_DOWN ? "finger-down" : "finger-up";
    trace("capture %d: %d", index, event);
    checkMayCallBack(what, id);
    checkCaptureSet(index, what);
    CaptureSet& set = captureSets[index];
    if (event == CAP_EVENT_FINGER_DOWN) {
        if (bracketSet.load() != -1)
            violation("11 for capture %d inside a bracket of capture %d", index, bracketSet.load());
        const uint32_t atStop = set.imagesAtStop.load();
        const uint32_t images = simulator->imagesReturned();
        const uint32_t acquisitions = simulator->callCount(CERTIS_SIM_GET_FINGERPRINT);
        if (atStop != unset && images > atStop)
            violation("a bracket of capture %d began for an image the reader returned after a "
                      "stopCapture of that capture had answered (image %u; %u when it answered)",
                      index, images, atStop);
        if (acquisitions <= set.acquisitionsBefore.load())
            violation("capture %d got the image of acquisition %u, begun before its startCapture "
                      "(%u acquisitions then)",
                      index, acquisitions, set.acquisitionsBefore.load());
        bracketSet = index;
        bracketPhase = 1;
        act(Callback::FingerDown);
    } else if (event == CAP_EVENT_FINGER_UP) {
        if (bracketSet.load() != index || bracketPhase.load() != 2)
            violation("10 for capture %d without its 11 and image (open bracket: capture %d, "
                      "step %d)",
                      index, bracketSet.load(), bracketPhase.load());
        bracketSet = -1;
        bracketPhase = 0;
        act(Callback::FingerUp);
    } else {
        violation("status event %d for capture %d", event, index);
    }
}

void onImage(int index, const char* id, int width, int height, const unsigned char* image,
             int xResolution, int yResolution) {
    trace("capture %d: image", index);
    checkMayCallBack("image", id);
    checkCaptureSet(index, "image");
    if (bracketSet.load() != index || bracketPhase.load() != 1)
        violation("an image for capture %d without its 11 (open bracket: capture %d, step %d)",
                  index, bracketSet.load(), bracketPhase.load());
    if (width != CAP_IMAGE_WIDTH || height != CAP_IMAGE_HEIGHT ||
        xResolution != CAP_IMAGE_RESOLUTION || yResolution != CAP_IMAGE_RESOLUTION ||
        image != CertisAdapter::imageBufferAddress())
        violation("an image of %d x %d at %d x %d ppi from %p", width, height, xResolution,
                  yResolution, static_cast<const void*>(image));
    bracketPhase = 2;
    act(Callback::Image);
}

void onPlug(int index, const char* id, int event) {
    trace("plug events %d: %d", index, event);
    checkMayCallBack("plug", id);
    PlugSet& set = plugSets[index];
    if (set.rejected.load())
        violation("a plug event for an initialize that failed");
    if (set.closed.load())
        violation("a plug event %d after a finalize had answered", event);
    ++set.callbacks;
    if (bracketSet.load() != -1)
        violation("plug event %d inside a bracket of capture %d", event, bracketSet.load());
    const int expected = set.lastEvent.load() == CAP_EVENT_PLUG ? CAP_EVENT_UNPLUG : CAP_EVENT_PLUG;
    if (event != expected)
        violation("plug event %d where %d was due", event, expected);
    set.lastEvent = event;
    act(Callback::Plug);
}

// --- Host threads ------------------------------------------------------------------------

void hostCall(Caller& caller, const Operation& operation) {
    const bool locked = (operation.argument & 4) != 0;
    switch (operation.code) {
    case Code::Initialize: {
        if (!beginCall(caller, "initialize"))
            return;
        const bool withPlug = (operation.argument & 16) == 0;
        // Under the host's lock only where no finalize can be met.
        std::unique_lock<std::shared_mutex> gate(finalizeGate, std::defer_lock);
        if (locked && !endingAfterRegistration && gate.try_lock()) {
            caller.call = "initialize, holding the host's lock";
            std::lock_guard<std::mutex> held(hostLock);
            callInitialize(withPlug);
        } else {
            callInitialize(withPlug);
        }
        break;
    }
    case Code::Finalize: {
        if (!beginCall(caller, "finalize"))
            return;
        std::shared_lock<std::shared_mutex> gate(finalizeGate);
        callFinalize();
        break;
    }
    case Code::StartCapture:
        if (!beginCall(caller, locked ? "startCapture, holding the host's lock" : "startCapture"))
            return;
        if (locked) {
            std::lock_guard<std::mutex> held(hostLock);
            callStart(false);
        } else {
            callStart(false);
        }
        break;
    case Code::StopCapture:
        if (!beginCall(caller, locked ? "stopCapture, holding the host's lock" : "stopCapture"))
            return;
        if (locked) {
            // The host holds its lock for a while before the call, so that
            // a callback may come to wait for it.
            std::lock_guard<std::mutex> held(hostLock);
            const double until = nowMs() + lockedStopWaitMs;
            while (hostLockWaiters.load() == 0 && nowMs() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            callStop(false);
        } else {
            callStop(false);
        }
        break;
    case Code::Destroy:
        hostDestroy(caller, false);
        return; // it ends its own call
    case Code::WrongId:
        if (!beginCall(caller, "slots with wrong ids"))
            return;
        callWrongIds();
        break;
    default:
        return;
    }
    endCall(caller);
}

struct Worker {
    Caller* caller = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    Operation queue[queueCapacity];
    int head = 0, count = 0;
    bool running = false, quit = false;

    int pendingLocked() const { return count + (running ? 1 : 0); }

    void run() {
        currentCaller = caller;
        std::unique_lock<std::mutex> guard(mutex);
        for (;;) {
            changed.wait(guard, [this] { return quit || count > 0; });
            if (count == 0)
                return;
            const Operation operation = queue[head];
            head = (head + 1) % queueCapacity;
            --count;
            running = true;
            guard.unlock();
            hostCall(*caller, operation);
            guard.lock();
            running = false;
            changed.notify_all();
        }
    }
};
Worker workers[hostThreadCount];

Worker& worker(int index) {
    Worker& w = workers[index];
    if (!w.thread.joinable()) {
        w.caller = &callers[index];
        w.head = w.count = 0;
        w.running = w.quit = false;
        w.thread = std::thread([&w] { w.run(); });
    }
    return w;
}

void post(int index, const Operation& operation) {
    Worker& w = worker(index);
    std::lock_guard<std::mutex> guard(w.mutex);
    if (w.count == queueCapacity)
        return;
    w.queue[(w.head + w.count) % queueCapacity] = operation;
    ++w.count;
    w.changed.notify_all();
}

bool idle(int index) {
    Worker& w = workers[index];
    if (!w.thread.joinable())
        return true;
    std::lock_guard<std::mutex> guard(w.mutex);
    return w.pendingLocked() == 0;
}

// Waits for host thread `index` to be idle, at most `limitMs`.
void waitIdle(int index, double limitMs) {
    Worker& w = workers[index];
    if (!w.thread.joinable())
        return;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(static_cast<long>(limitMs * 1000));
    std::unique_lock<std::mutex> guard(w.mutex);
    w.changed.wait_until(guard, deadline, [&w] { return w.pendingLocked() == 0; });
}

// --- The program's own thread ------------------------------------------------------

void releaseHeldCalls() {
    for (int point = 0; point < CERTIS_SIM_HOLD_POINT_COUNT; ++point)
        if (simulator->waitForHold(point, 0) != 0)
            simulator->releaseHold(point);
}

// Waits until `done`, letting every held reader call go meanwhile; the
// watchdog bounds it.
template <typename Done> void waitReleasing(const char* step, Done done) {
    programStep = step;
    while (!done()) {
        releaseHeldCalls();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void registration() {
    const RegistrationSequence& calls = registrationSequences[program->registration];
    if (calls.calls[0] == RegistrationCall::None)
        return;
    programStep = "registration";
    currentCaller = &programCaller;
    registering = true;
    CertisAdapter::setRegistering(true);
    for (RegistrationCall call : calls.calls) {
        // Each call as a host thread's: none after a slot 0, also one from a
        // callback.
        if (call == RegistrationCall::Destroy) {
            hostDestroy(programCaller, true);
            break;
        }
        if (call == RegistrationCall::None || !beginCall(programCaller, "a call while registering"))
            break;
        switch (call) {
        case RegistrationCall::Initialize:
            programCaller.call = "initialize while registering";
            callInitialize(true);
            break;
        case RegistrationCall::Finalize:
            programCaller.call = "finalize while registering";
            callFinalize();
            break;
        case RegistrationCall::Start:
            programCaller.call = "startCapture while registering";
            callStart(false);
            break;
        case RegistrationCall::Stop:
            programCaller.call = "stopCapture while registering";
            callStop(false);
            break;
        case RegistrationCall::None:
        case RegistrationCall::Destroy:
            break;
        }
        endCall(programCaller);
    }
    CertisAdapter::setRegistering(false);
    registering = false;
    currentCaller = nullptr;
}

void readerEvent(const Operation& operation) {
    const uint8_t argument = operation.argument;
    switch (operation.code) {
    case Code::Finger:
        if ((argument & 3) == 3) {
            simulator->placeFingerAfter(1 + (argument >> 2) % 8);
        } else {
            simulator->placeFinger();
            if ((argument & 3) == 2)
                simulator->placeFinger();
        }
        break;
    case Code::Unplug:
        if ((argument & 1) != 0)
            simulator->plugAfter(1 + (argument >> 1) % 16);
        else
            simulator->setPlugged(0);
        break;
    case Code::Replug:
        simulator->setPlugged(1);
        break;
    case Code::FailNext:
        simulator->failNext(argument % CERTIS_SIM_FUNCTION_COUNT, 1 + (argument >> 2) % 3, 0);
        break;
    case Code::HoldNext:
        // The points of a call that returns once released; the probe's hold
        // is ProbeNeverReturns, below.
        simulator->holdNext((argument & 3) % CERTIS_SIM_HOLD_PROBE);
        break;
    case Code::ReleaseHold: {
        const int point = (argument & 3) % CERTIS_SIM_HOLD_PROBE;
        simulator->waitForHold(point, holdWaitMs);
        if ((argument & 4) == 0)
            simulator->releaseHold(point);
        break;
    }
    case Code::BlockAcquisition: {
        static const uint32_t blockMs[] = {5, 15, 40, 80};
        simulator->blockNextAcquisition(blockMs[argument % 4]);
        break;
    }
    case Code::ProbeNeverReturns:
        // The next probe hangs until releaseHeldCalls lets it go at the end:
        // finalize and slot 0 may give up on the loop meanwhile.
        readerStuck = true;
        simulator->holdNext(CERTIS_SIM_HOLD_PROBE);
        break;
    case Code::Settle:
        waitIdle(argument % hostThreadCount, settleMs);
        break;
    case Code::WaitForAcquisition:
        simulator->waitForAcquisition(acquisitionWaitMs);
        break;
    case Code::Pause:
        platform::sleepMs(1 + argument % 8);
        break;
    case Code::FingerEvery:
        simulator->placeFingerEvery(argument % 4);
        break;
    default:
        break;
    }
}

void runOperation(const Operation& operation) {
    programStep = codeName(operation.code);
    trace("operation %s (%u)", codeName(operation.code), operation.argument);
    switch (operation.code) {
    case Code::Initialize:
    case Code::Finalize:
    case Code::StartCapture:
    case Code::StopCapture:
    case Code::Destroy:
    case Code::WrongId: {
        {
            std::lock_guard<std::mutex> guard(doorMutex);
            if (doorClosed)
                return; // the object is going or gone: the host calls it no more
        }
        const int thread = (operation.argument & 3) % hostThreadCount;
        post(thread, operation);
        if ((operation.argument & 8) == 0)
            waitIdle(thread, answerWaitMs);
        break;
    }
    default:
        readerEvent(operation);
    }
}

bool imageBufferIsClear() {
    const unsigned char* buffer = CertisAdapter::imageBufferAddress();
    return std::all_of(buffer, buffer + CERTIS_IMAGE_BYTES, [](unsigned char b) { return b == 0; });
}

void teardown(long threadsBefore) {
    simulator->placeFingerEvery(0);
    waitReleasing("the end: waiting for the host threads' calls", [] {
        for (int i = 0; i < hostThreadCount; ++i)
            if (!idle(i))
                return false;
        return true;
    });
    bool open;
    {
        std::lock_guard<std::mutex> guard(doorMutex);
        open = !doorClosed;
    }
    if (open) {
        post(0, Operation{Code::Destroy, 0});
        waitReleasing("the end: waiting for slot 0", [] { return idle(0); });
    }
    for (Worker& w : workers) {
        if (!w.thread.joinable())
            continue;
        {
            std::lock_guard<std::mutex> guard(w.mutex);
            w.quit = true;
            w.changed.notify_all();
        }
        w.thread.join();
    }
    // A capture thread that ends itself frees the object as it goes.
    waitReleasing("the end: waiting for the plugin's threads to end",
                  [threadsBefore] { return osutil::threadCount() <= threadsBefore; });
    if (bracketSet.load() != -1 && !bracketCut.load())
        violation("a bracket of capture %d never ended", bracketSet.load());
    if (simulator->violations() != 0)
        violation("the reader was called with arguments not the plugin's (%u calls)",
                  simulator->violations());
    if (simulator->waitForAcquisition(0) != 0)
        violation("an acquisition still waits in the reader after slot 0");
    if (!imageBufferIsClear())
        violation("the image buffer holds data after slot 0");
}

void resetState() {
    for (CaptureSet& set : captureSets)
        set.reset();
    for (PlugSet& set : plugSets)
        set.reset();
    nextCaptureSet = 0;
    nextPlugSet = 0;
    bracketSet = -1;
    bracketPhase = 0;
    bracketCut = false;
    for (std::atomic<unsigned>& calls : callbackCalls)
        calls = 0;
    doorClosed = false;
    hostLockWaiters = 0;
    hostDestroyReturned = false;
    callbackDestroyed = false;
    known = Known::Idle;
    lifecycleInFlight = 0;
    endingAfterRegistration = false;
    registering = false;
    readerStuck = false;
    for (Caller& caller : callers) {
        caller.busy = false;
        caller.entered = false;
        caller.call = nullptr;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    simulator = new Simulator("standard");
    if (!simulator->loaded()) {
        fprintf(stderr, "certis_fuzz: cannot load the simulated reader beside this program\n");
        exit(1);
    }
    // The reader draws each of its images the first time it gives it: have
    // that done now rather than inside the first inputs' acquisitions.
    typedef int32_t(CERTIS_CALL * GetFingerprint)(unsigned char*, int32_t*, int32_t, int32_t,
                                                  int32_t, int32_t, int32_t);
    const GetFingerprint acquire = reinterpret_cast<GetFingerprint>(
        platform::resolveSymbol(simulator->handle(), "Certis_GetFingerprint"));
    static unsigned char image[CERTIS_IMAGE_BYTES];
    for (int i = 0; acquire != nullptr && i < 16; ++i) {
        int32_t size = CERTIS_IMAGE_BYTES;
        simulator->placeFinger();
        acquire(image, &size, 0, 0, 0, 0, 0);
    }
    simulator->reset();
    tracing = getenv("CERTIS_FUZZ_TRACE") != nullptr;
    if (const char* text = getenv("CERTIS_FUZZ_HANG_MS"))
        hangLimitMs =
            static_cast<unsigned>(atoi(text)) > 0 ? static_cast<unsigned>(atoi(text)) : hangLimitMs;
    for (int i = 0; i < hostThreadCount; ++i)
        snprintf(callers[i].name, sizeof callers[i].name, "host thread %d", i);
    snprintf(programCaller.name, sizeof programCaller.name, "the program's thread");
    std::thread(watchdog).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Program decoded = decode(data, size);
    program = &decoded;
    resetState();
    const long threadsBefore = osutil::threadCount();
    inputStartedMs = nowMs();

    CertisAdapter* plugin = new CertisAdapter;
    objectBegin = reinterpret_cast<uintptr_t>(plugin);
    objectEnd = reinterpret_cast<uintptr_t>(plugin) + sizeof(CertisAdapter);
    adapter = plugin;

    registration();
    for (int i = 0; i < decoded.operationCount; ++i)
        runOperation(decoded.operations[i]);
    teardown(threadsBefore);

    adapter = nullptr;
    objectBegin = objectEnd = 0;
    simulator->reset();
    inputStartedMs = 0;
    programStep = "";
    program = nullptr;
    return 0;
}
