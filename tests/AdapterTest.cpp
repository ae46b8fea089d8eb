// CertisAdapter against the simulated reader: the contract's codes, the
// lifecycle, and the events and images of the capture loop.
#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"
#include "thread/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

const char* const id = "Certis";

// A second plug callback, to tell which one a plugin kept.
std::atomic<int> otherPlugEvents{0};
void CAP_CALLBACK otherPlug(const char*, int) {
    ++otherPlugEvents;
}

class AdapterTest : public ::testing::Test {
  protected:
    explicit AdapterTest(const char* variant = "standard") : simulator(variant) {}

    void SetUp() override { ASSERT_TRUE(simulator.loaded()); }

    int initialize() { return plugin->initialize(&Recorder::plug); }
    int startCapture() { return plugin->startCapture(id, &Recorder::status, &Recorder::image, 0); }
    void waitForPlug(size_t count = 1) {
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, count));
    }
    // Calls made on the capture thread from inside the callbacks. A test that
    // sets one ends with endHooks(), since its hook may use the test's locals.
    void onEvent(std::function<void(const Event&)> action) { recorder.setOnEvent(action); }
    // Joins the capture thread, so that no hook runs any more.
    void endHooks() {
        plugin->finalize();
        recorder.setOnEvent(nullptr);
    }

    Simulator simulator;
    Recorder recorder;
    PluginHolder plugin{new CertisAdapter};
};

// Whether the plugin's one image buffer holds nothing but zeros.
bool imageBufferIsClear() {
    const unsigned char* buffer = CertisAdapter::imageBufferAddress();
    return std::all_of(buffer, buffer + CERTIS_IMAGE_BYTES, [](unsigned char b) { return b == 0; });
}

// Callbacks of a capture that a test stops: counted, so that anything that
// reaches them afterwards shows.
std::atomic<int> stoppedCaptureCalls{0};
void CAP_CALLBACK stoppedCaptureStatus(const char*, int) {
    ++stoppedCaptureCalls;
}
void CAP_CALLBACK stoppedCaptureImage(const char*, int, int, const unsigned char*, int, int) {
    ++stoppedCaptureCalls;
}

// --- The contract's codes ------------------------------------------------------

using SlotCall = std::function<int(CapturePlugin*)>;

const std::vector<std::pair<int, SlotCall>>& unsupportedSlots() {
    static const std::vector<std::pair<int, SlotCall>> slots = {
        {6, [](CapturePlugin* p) { return p->reserved6(1, 2); }},
        {7, [](CapturePlugin* p) { return p->reserved7(1); }},
        {8, [](CapturePlugin* p) { return p->reserved8(1, 2); }},
        {9, [](CapturePlugin* p) { return p->reserved9(1, 2); }},
        {10, [](CapturePlugin* p) { return p->reserved10(1, 2); }},
        {11, [](CapturePlugin* p) { return p->reserved11(1, 2); }},
        {12, [](CapturePlugin* p) { return p->reserved12(1, 2); }},
        {13, [](CapturePlugin* p) { return p->reserved13(1, 2); }},
        {14, [](CapturePlugin* p) { return p->reserved14(1, 2); }},
        {15, [](CapturePlugin* p) { return p->reserved15(1, 2); }},
        {16, [](CapturePlugin* p) { return p->reserved16(1, 2); }},
        {17, [](CapturePlugin* p) { return p->reserved17(1, 2); }},
        {18, [](CapturePlugin* p) { return p->reserved18(1, 2); }},
        {19, [](CapturePlugin* p) { return p->reserved19(1, 2); }},
        {20, [](CapturePlugin* p) { return p->reserved20(1, 2, 3); }},
        {21, [](CapturePlugin* p) { return p->reserved21(1, 2, 3); }},
    };
    return slots;
}

void expectTrivialSlots(CapturePlugin* plugin) {
    EXPECT_STREQ(plugin->shortName(), "Cert");
    for (const auto& slot : unsupportedSlots())
        EXPECT_EQ(slot.second(plugin), CAP_ERROR_NOT_SUPPORTED) << "slot " << slot.first;
}

void expectIdsRefused(CapturePlugin* plugin) {
    const char* const wrongIds[] = {nullptr, "", "certis", "Certis ", "Certi", "CertisX", "Cert"};
    for (const char* wrong : wrongIds) {
        SCOPED_TRACE(wrong != nullptr ? wrong : "(null)");
        EXPECT_EQ(plugin->startCapture(wrong, &Recorder::status, &Recorder::image, 0),
                  CAP_ERROR_INVALID_ID);
        EXPECT_EQ(plugin->stopCapture(wrong), CAP_ERROR_INVALID_ID);
    }
}

TEST_F(AdapterTest, TrivialSlotsAndIdsAnswerTheSameInEveryState) {
    {
        SCOPED_TRACE("idle");
        expectTrivialSlots(plugin.plugin);
        expectIdsRefused(plugin.plugin);
    }
    ASSERT_EQ(initialize(), CAP_OK);
    {
        SCOPED_TRACE("watching");
        expectTrivialSlots(plugin.plugin);
        expectIdsRefused(plugin.plugin);
    }
    ASSERT_EQ(startCapture(), CAP_OK);
    {
        SCOPED_TRACE("capturing");
        expectTrivialSlots(plugin.plugin);
        expectIdsRefused(plugin.plugin);
    }
}

TEST_F(AdapterTest, LifecycleCodesComeInTheirOrder) {
    EXPECT_EQ(startCapture(), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(initialize(), CAP_OK);
    EXPECT_EQ(plugin->initialize(&otherPlug), CAP_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
    EXPECT_EQ(startCapture(), CAP_OK);
    EXPECT_EQ(plugin->startCapture(id, nullptr, nullptr, 0), CAP_ERROR_ALREADY_CAPTURING);
    EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
    EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(startCapture(), CAP_ERROR_NOT_INITIALIZED);
}

TEST_F(AdapterTest, RefusedCallsKeepTheFirstCallbacks) {
    otherPlugEvents = 0;
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    EXPECT_EQ(plugin->initialize(&otherPlug), CAP_ERROR_ALREADY_INITIALIZED);
    ASSERT_EQ(startCapture(), CAP_OK);
    EXPECT_EQ(plugin->startCapture(id, nullptr, nullptr, 0), CAP_ERROR_ALREADY_CAPTURING);
    simulator.placeFinger();
    EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
    simulator.setPlugged(0);
    EXPECT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
    EXPECT_EQ(otherPlugEvents, 0);
}

// --- The capture loop ----------------------------------------------------------

TEST_F(AdapterTest, RoadOfOneImage) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    simulator.placeFinger();
    ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));

    const std::vector<Event> events = recorder.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(recorder.codes(),
              (std::vector<int>{CAP_EVENT_PLUG, CAP_EVENT_FINGER_DOWN, 0, CAP_EVENT_FINGER_UP}));
    const Event& image = events[2];
    EXPECT_EQ(image.kind, Event::Image);
    EXPECT_EQ(image.width, CAP_IMAGE_WIDTH);
    EXPECT_EQ(image.height, CAP_IMAGE_HEIGHT);
    EXPECT_EQ(image.xResolution, CAP_IMAGE_RESOLUTION);
    EXPECT_EQ(image.yResolution, CAP_IMAGE_RESOLUTION);
    // Handed over without a copy: the reader filled the very buffer the host got.
    CertisSimFingerprintArguments seen;
    simulator.lastFingerprintArguments(&seen);
    EXPECT_EQ(image.image, seen.buffer);
    EXPECT_EQ(image.image, CertisAdapter::imageBufferAddress());
    EXPECT_EQ(seen.sizeValue, CERTIS_IMAGE_BYTES);
    EXPECT_EQ(simulator.violations(), 0u);
    for (const Event& e : events) {
        EXPECT_EQ(e.sensorId, events[0].sensorId); // one static id
        EXPECT_STREQ(e.sensorId, "Certis");
        EXPECT_EQ(e.thread, events[0].thread);
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
}

TEST_F(AdapterTest, EveryImageIsBracketedAndUsesTheOneBuffer) {
    simulator.placeFingerEvery(5);
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 20));
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    std::vector<int> codes = recorder.codes();
    ASSERT_EQ(codes.front(), CAP_EVENT_PLUG);
    codes.erase(codes.begin());
    ASSERT_EQ(codes.size() % 3, 0u);
    for (size_t i = 0; i < codes.size(); i += 3)
        EXPECT_EQ(std::vector<int>(codes.begin() + i, codes.begin() + i + 3),
                  (std::vector<int>{CAP_EVENT_FINGER_DOWN, 0, CAP_EVENT_FINGER_UP}));
    for (const Event& e : recorder.events()) {
        if (e.kind == Event::Image) {
            EXPECT_EQ(e.image, CertisAdapter::imageBufferAddress());
        }
    }
}

TEST_F(AdapterTest, ReaderPresentAtInitializeIsReportedWithoutAPause) {
    const double start = nowMs();
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    // Well inside the first idle pause: the first pass probes at once.
    EXPECT_LT(nowMs() - start, 0.9 * CAP_IDLE_PAUSE_MS);
}

TEST_F(AdapterTest, AbsentReaderGivesNoEventsAndOneProbePerPause) {
    simulator.setPlugged(0);
    ASSERT_EQ(initialize(), CAP_OK);
    platform::sleepMs(2500);
    EXPECT_TRUE(recorder.events().empty());
    const uint32_t probes = simulator.callCount(CERTIS_SIM_GET_HEATING);
    EXPECT_GE(probes, 2u);
    EXPECT_LE(probes, 4u);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_GET_FINGERPRINT), 0u);
}

TEST_F(AdapterTest, PresenceCodeF007CountsAsPresent) {
    simulator.setPresentCode(CERTIS_OK_WARM);
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
}

TEST_F(AdapterTest, FailedAcquisitionReportsNothingAndIsRetried) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    simulator.failNext(CERTIS_SIM_GET_FINGERPRINT, 3, 0);
    simulator.placeFinger();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
    EXPECT_EQ(recorder.codes(),
              (std::vector<int>{CAP_EVENT_PLUG, CAP_EVENT_FINGER_DOWN, 0, CAP_EVENT_FINGER_UP}));
    EXPECT_GE(simulator.callCount(CERTIS_SIM_GET_FINGERPRINT), 4u);
}

TEST_F(AdapterTest, NullCallbacksAreSkipped) {
    struct Case {
        const char* name;
        StatusCallback status;
        ImageCallback image;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"image only", nullptr, &Recorder::image, {0}},
        {"status only", &Recorder::status, nullptr, {CAP_EVENT_FINGER_DOWN, CAP_EVENT_FINGER_UP}},
        {"neither", nullptr, nullptr, {}},
    };
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK); // a null plug callback too
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        const uint32_t before = simulator.callCount(CERTIS_SIM_GET_FINGERPRINT);
        simulator.placeFinger();
        ASSERT_EQ(plugin->startCapture(id, c.status, c.image, 0), CAP_OK);
        // The next acquisition begins only once this finger was delivered.
        EXPECT_TRUE(waitUntil(
            [&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) >= before + 2; }));
        ASSERT_EQ(plugin->stopCapture(id), CAP_OK);
        EXPECT_EQ(recorder.codes(), c.expected);
    }
}

TEST_F(AdapterTest, CaptureStartedDuringThePauseAcquiresAtOnce) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    platform::sleepMs(50);
    const double start = nowMs();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    EXPECT_LT(nowMs() - start, 0.5 * CAP_IDLE_PAUSE_MS);
}

TEST_F(AdapterTest, CaptureStartedRightAfterInitializeIsKept) {
    simulator.placeFinger();
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
}

// --- The lifecycle -------------------------------------------------------------

TEST_F(AdapterTest, InitializeFinalizeInitializeStartsAfresh) {
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(initialize(), CAP_OK);
        waitForPlug(round);
        ASSERT_EQ(startCapture(), CAP_OK);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Image, -1, round));
        ASSERT_EQ(plugin->finalize(), CAP_OK);
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), static_cast<uint32_t>(round));
    }
}

TEST_F(AdapterTest, FinalizeDuringACaptureAbortsTheAcquisition) {
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_GE(simulator.callCount(CERTIS_SIM_ABORT), 1u);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
    EXPECT_EQ(recorder.count(Event::Image), 0u);
    // finalize sends no unplug event.
    EXPECT_EQ(recorder.codes(), (std::vector<int>{CAP_EVENT_PLUG}));
    const uint32_t calls = simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) +
                           simulator.callCount(CERTIS_SIM_GET_HEATING);
    platform::sleepMs(100);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) +
                  simulator.callCount(CERTIS_SIM_GET_HEATING),
              calls);
}

TEST_F(AdapterTest, FinalizeEndsTheIdlePauseAtOnce) {
    simulator.setPlugged(0);
    ASSERT_EQ(initialize(), CAP_OK);
    platform::sleepMs(50); // the loop is now in its pause
    const double start = nowMs();
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_LT(nowMs() - start, 0.5 * CAP_IDLE_PAUSE_MS);
}

TEST_F(AdapterTest, FinalizeWaitsOutAnAcquisitionThatIgnoresAborts) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    simulator.blockNextAcquisition(300);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
}

TEST_F(AdapterTest, DestroyingAnInitializedPluginStopsAndUnloads) {
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    CapturePlugin* raw = plugin.release();
    EXPECT_EQ(raw->destroy(1), static_cast<void*>(raw));
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
}

TEST_F(AdapterTest, DestroyingAnIdlePluginCallsNothing) {
    plugin.release()->destroy(1);
    for (int function = 0; function < CERTIS_SIM_FUNCTION_COUNT; ++function)
        EXPECT_EQ(simulator.callCount(function), 0u);
}

// --- Stopping is final, and never waits for the host -----------------------------

// Runs `call` on another thread and waits (generously) for its answer, so
// that a call that hangs fails the test instead of the run. Returns whether
// it answered; `then` runs either way, to let a hung call go.
bool answersOnAnotherThread(const std::function<void()>& call, const std::function<void()>& then,
                            unsigned timeoutMs = 5000) {
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        call();
        answered = true;
    });
    const bool inTime = waitUntil([&] { return answered.load(); }, timeoutMs);
    then();
    caller.join();
    return inTime;
}

// A stop that reaches the reader at the wrong moment: just before the
// acquisition waits (its first abort is lost; a retry ends it), or just after
// the reader took a finger (the abort comes too late). Either way stopCapture
// answers without waiting for the reader, nothing of that capture reaches the
// host afterwards, and the next finger goes to the next capture.
TEST_F(AdapterTest, StopIsFinalWhenItsAbortMissesTheAcquisition) {
    struct Case {
        const char* name;
        int hold;
    };
    const Case cases[] = {{"abort before the acquisition waits", CERTIS_SIM_HOLD_AT_START},
                          {"finger taken as the stop comes", CERTIS_SIM_HOLD_AT_END}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        stoppedCaptureCalls = 0;
        ASSERT_EQ(initialize(), CAP_OK);
        waitForPlug();
        simulator.holdNext(c.hold);
        if (c.hold == CERTIS_SIM_HOLD_AT_END)
            simulator.placeFinger();
        ASSERT_EQ(plugin->startCapture(id, &stoppedCaptureStatus, &stoppedCaptureImage, 0), CAP_OK);
        ASSERT_EQ(simulator.waitForHold(c.hold, scaledTimeoutMs(5000)), 1);

        std::atomic<int> stopped{1};
        if (c.hold == CERTIS_SIM_HOLD_AT_START) {
            // The stop's first abort finds nothing waiting and is held on its
            // way back; meanwhile the acquisition begins to wait, and the
            // stop's next abort ends it before the stop answers.
            simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
            std::thread stopper([&] { stopped = plugin->stopCapture(id); });
            ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(5000)), 1);
            EXPECT_EQ(simulator.ignoredAborts(), 1u);
            simulator.releaseHold(c.hold);
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
            simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
            stopper.join();
            EXPECT_EQ(stopped, CAP_OK);
            EXPECT_EQ(simulator.waitForAcquisition(0), 0) << "an acquisition outlived the stop";
        } else {
            // The reader holds on to its finger: the stop answers all the
            // same, and the image that comes later is nobody's.
            EXPECT_TRUE(answersOnAnotherThread([&] { stopped = plugin->stopCapture(id); },
                                               [&] { simulator.releaseHold(c.hold); }));
            EXPECT_EQ(stopped, CAP_OK);
        }
        // The loop is past the stopped capture's image once it probes again.
        const uint32_t probes = simulator.callCount(CERTIS_SIM_GET_HEATING);
        ASSERT_TRUE(
            waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
        EXPECT_EQ(stoppedCaptureCalls, 0) << "the stopped capture got a callback";

        ASSERT_EQ(startCapture(), CAP_OK);
        simulator.placeFinger();
        EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
        EXPECT_EQ(stoppedCaptureCalls, 0);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

// A host that holds a lock of its own across stopCapture, while a callback of
// the capture waits for that lock: stopCapture answers while the callback
// still waits, and the bracket then completes, on its own callbacks.
TEST_F(AdapterTest, StopDoesNotWaitForACallbackThatWaitsForTheHostsLock) {
    struct Case {
        const char* name;
        Event::Kind kind;
        int code;
    };
    const Case cases[] = {{"finger-down callback", Event::Status, CAP_EVENT_FINGER_DOWN},
                          {"image callback", Event::Image, 0},
                          {"finger-up callback", Event::Status, CAP_EVENT_FINGER_UP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        std::mutex hostLock;
        std::atomic<bool> waiting{false}, gotLock{false}, answeredFirst{false};
        std::atomic<int> stopped{1};
        onEvent([&](const Event& e) {
            if (e.kind != c.kind || e.code != c.code || waiting.exchange(true))
                return;
            // Were stopCapture to wait for this callback, this would wait
            // forever; the time limit turns that deadlock into a failure.
            if (waitUntil([&] { return hostLock.try_lock(); })) {
                answeredFirst = stopped.load() == CAP_OK;
                gotLock = true;
                hostLock.unlock();
            }
        });
        ASSERT_EQ(initialize(), CAP_OK);
        ASSERT_EQ(startCapture(), CAP_OK);
        {
            std::lock_guard<std::mutex> held(hostLock);
            simulator.placeFinger();
            ASSERT_TRUE(waitUntil([&] { return waiting.load(); }));
            stopped = plugin->stopCapture(id);
        }
        EXPECT_EQ(stopped, CAP_OK);
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
        EXPECT_TRUE(gotLock) << "stopCapture waited for the callback";
        EXPECT_TRUE(answeredFirst);
        // The bracket that had begun came whole, and nothing followed it.
        EXPECT_EQ(recorder.codes(), (std::vector<int>{CAP_EVENT_PLUG, CAP_EVENT_FINGER_DOWN, 0,
                                                      CAP_EVENT_FINGER_UP}));
        endHooks();
    }
}

// A call made while another thread's finalize is stopping the plugin answers
// as after it: finalize once the plugin is fully down, stopCapture at once
// (the capture ended as the finalize began; waiting could mean waiting for
// the host's own callbacks).
TEST_F(AdapterTest, CallsDuringAFinalizeAnswerAsAfterIt) {
    struct Case {
        const char* name;
        std::function<int(CapturePlugin*)> call;
        bool waitsForTheEnd;
    };
    const Case cases[] = {
        {"finalize", [](CapturePlugin* p) { return p->finalize(); }, true},
        {"stopCapture", [](CapturePlugin* p) { return p->stopCapture(id); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        ASSERT_EQ(initialize(), CAP_OK);
        waitForPlug();
        // The acquisition is held before it waits: every abort of the first
        // finalize is lost until the hold ends.
        simulator.holdNext(CERTIS_SIM_HOLD_AT_START);
        ASSERT_EQ(startCapture(), CAP_OK);
        ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_AT_START, scaledTimeoutMs(5000)), 1);
        std::atomic<int> first{1};
        std::thread finalizer([&] { first = plugin->finalize(); });
        ASSERT_TRUE(waitUntil([&] { return simulator.ignoredAborts() >= 1; }));
        if (c.waitsForTheEnd) {
            std::thread releaser([&] {
                // Most likely after the second finalize has begun to wait; its
                // answer is checked whichever comes first.
                platform::sleepMs(50);
                simulator.releaseHold(CERTIS_SIM_HOLD_AT_START);
            });
            EXPECT_EQ(c.call(plugin.plugin), CAP_ERROR_NOT_INITIALIZED);
            EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u) << "returned before the end";
            releaser.join();
        } else {
            std::atomic<int> answer{1};
            EXPECT_TRUE(
                answersOnAnotherThread([&] { answer = c.call(plugin.plugin); },
                                       [&] { simulator.releaseHold(CERTIS_SIM_HOLD_AT_START); }));
            EXPECT_EQ(answer, CAP_ERROR_NOT_INITIALIZED);
        }
        finalizer.join();
        EXPECT_EQ(first, CAP_OK);
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
    }
}

// A reader that ignores every abort: stopCapture answers all the same, after
// a few retries; the acquisition it leaves brings an image that is nobody's.
TEST_F(AdapterTest, StopAnswersOnAReaderThatIgnoresEveryAbort) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(plugin->startCapture(id, &stoppedCaptureStatus, &stoppedCaptureImage, 0), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    simulator.failNext(CERTIS_SIM_ABORT, 0xFFFFFFFFu, 0);
    std::atomic<int> stopped{1};
    // Without an answer, a finger ends the acquisition and so the stop.
    EXPECT_TRUE(answersOnAnotherThread([&] { stopped = plugin->stopCapture(id); },
                                       [&] { simulator.placeFinger(); }));
    EXPECT_EQ(stopped, CAP_OK);
    const uint32_t aborts = simulator.callCount(CERTIS_SIM_ABORT);
    EXPECT_GE(aborts, 2u) << "it never retried";
    EXPECT_LE(aborts, 10u) << "it spun on the reader";
    // The finger ended the acquisition; its image went nowhere.
    ASSERT_TRUE(waitUntil([&] { return simulator.imagesReturned() == 1; }));
    const uint32_t probes = simulator.callCount(CERTIS_SIM_GET_HEATING);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
    EXPECT_EQ(stoppedCaptureCalls, 0);
    simulator.failNext(CERTIS_SIM_ABORT, 0, 0);
}

// finalize, unlike stopCapture, waits for the loop: on a reader that ignores
// aborts it keeps aborting, but backs off instead of spinning.
TEST_F(AdapterTest, FinalizeOnAReaderThatIgnoresAbortsBacksOff) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    simulator.blockNextAcquisition(1000);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    const uint32_t before = simulator.callCount(CERTIS_SIM_ABORT);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
    const uint32_t aborts = simulator.callCount(CERTIS_SIM_ABORT) - before;
    EXPECT_GE(aborts, 5u);
    EXPECT_LE(aborts, 100u);
}

// A slow abort delays only the stopCapture that made it: every other slot
// answers meanwhile, a second stop included.
TEST_F(AdapterTest, SlowAbortDelaysOnlyTheStopThatMadeIt) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
    simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
    std::atomic<int> slowStop{1};
    std::thread stopper([&] { slowStop = plugin->stopCapture(id); });
    ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(5000)), 1);

    std::vector<int> answers;
    const char* name = nullptr;
    EXPECT_TRUE(answersOnAnotherThread(
        [&] {
            answers.push_back(startCapture());
            answers.push_back(plugin->initialize(&otherPlug));
            answers.push_back(plugin->stopCapture(id));
            answers.push_back(plugin->reserved6(1, 2));
            answers.push_back(plugin->reserved21(1, 2, 3));
            name = plugin->shortName();
        },
        [&] { simulator.releaseHold(CERTIS_SIM_HOLD_ABORT); }));
    EXPECT_EQ(answers, (std::vector<int>{CAP_OK, CAP_ERROR_ALREADY_INITIALIZED, CAP_OK,
                                         CAP_ERROR_NOT_SUPPORTED, CAP_ERROR_NOT_SUPPORTED}));
    EXPECT_STREQ(name, "Cert");
    simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
    stopper.join();
    EXPECT_EQ(slowStop, CAP_OK);
}

// Slot 0 on a host thread while other calls come: from a callback (a second
// slot 0), or from other host threads, which wait for the stop. The object
// goes once, after the last of them is out (the sanitizer builds report a use
// after free otherwise).
TEST_F(AdapterTest, SlotZeroOnAHostThreadMeetsOtherCalls) {
    struct Case {
        const char* name;
        std::function<int(CapturePlugin*)> call; // on another host thread
    };
    const Case cases[] = {
        {"slot 0 from a callback", nullptr},
        {"stopCapture", [](CapturePlugin* p) { return p->stopCapture(id); }},
        {"finalize", [](CapturePlugin* p) { return p->finalize(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        CapturePlugin* raw = new CertisAdapter;
        std::atomic<bool> inCallback{false};
        std::atomic<void*> fromCallback{nullptr};
        if (c.call == nullptr) {
            onEvent([&](const Event& e) {
                if (e.kind == Event::Status && e.code == CAP_EVENT_FINGER_DOWN && !inCallback) {
                    inCallback = true;
                    platform::sleepMs(200); // the host thread's slot 0 now waits
                    fromCallback = raw->destroy(1);
                }
            });
            simulator.placeFinger();
        } else {
            simulator.blockNextAcquisition(300); // slot 0 waits for it
        }
        ASSERT_EQ(raw->initialize(&Recorder::plug), CAP_OK);
        ASSERT_EQ(raw->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        if (c.call == nullptr) {
            ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
            EXPECT_EQ(raw->destroy(1), static_cast<void*>(raw));
            EXPECT_EQ(fromCallback, static_cast<void*>(raw));
            // Nothing reached the host after the callback's slot 0.
            EXPECT_EQ(recorder.codes().back(), CAP_EVENT_FINGER_DOWN);
        } else {
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
            std::thread destroyer([&] { raw->destroy(1); });
            platform::sleepMs(100); // slot 0 now waits for the acquisition
            EXPECT_EQ(c.call(raw), CAP_ERROR_NOT_INITIALIZED);
            destroyer.join();
        }
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
        recorder.setOnEvent(nullptr);
    }
}

// --- Failed acquisitions are paced -------------------------------------------------

TEST_F(AdapterTest, FailedAcquisitionsArePaced) {
    struct Case {
        const char* name;
        std::function<void(Simulator&)> fault;
        uint32_t periodMs;
        uint32_t atLeast, atMost; // acquisitions in the period
    };
    const Case cases[] = {
        // One attempt per idle pause: at the start, then after 1 s and 2 s.
        {"reader absent", [](Simulator& s) { s.setPlugged(0); }, 2500, 2, 4},
        // A short pause after each failure: tens per second, not millions.
        {"present reader failing every acquisition",
         [](Simulator& s) { s.failNext(CERTIS_SIM_GET_FINGERPRINT, 0xFFFFFFFFu, 0); }, 1000, 3,
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        c.fault(simulator);
        ASSERT_EQ(initialize(), CAP_OK);
        ASSERT_EQ(startCapture(), CAP_OK);
        platform::sleepMs(c.periodMs);
        const uint32_t attempts = simulator.callCount(CERTIS_SIM_GET_FINGERPRINT);
        EXPECT_GE(attempts, c.atLeast);
        EXPECT_LE(attempts, c.atMost);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

TEST_F(AdapterTest, ReaderArrivingDuringACaptureIsNoticedWithinThePause) {
    simulator.setPlugged(0);
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) >= 1; }));
    EXPECT_TRUE(recorder.events().empty());
    platform::sleepMs(100); // the loop is in its pause after the failed attempt

    simulator.setPlugged(1);
    simulator.placeFinger();
    ASSERT_TRUE(
        recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1, 2 * CAP_IDLE_PAUSE_MS));
    waitForPlug();
    // A reader plugged in between a probe and the acquisition is seen by the
    // acquisition first, so the plug event may follow the first image.
    std::vector<int> codes = recorder.codes();
    codes.erase(std::find(codes.begin(), codes.end(), CAP_EVENT_PLUG));
    EXPECT_EQ(codes, (std::vector<int>{CAP_EVENT_FINGER_DOWN, 0, CAP_EVENT_FINGER_UP}));
}

TEST_F(AdapterTest, RetryPauseEndsAtOnceForAStopOrAFinalize) {
    struct Case {
        const char* name;
        bool restart; // stop and start again, or finalize
    };
    for (const Case& c : {Case{"stopCapture and startCapture", true}, Case{"finalize", false}}) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        simulator.setPlugged(0);
        ASSERT_EQ(initialize(), CAP_OK);
        ASSERT_EQ(startCapture(), CAP_OK);
        ASSERT_TRUE(
            waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) >= 1; }));
        platform::sleepMs(50); // in the pause after the failed attempt
        const uint32_t attempts = simulator.callCount(CERTIS_SIM_GET_FINGERPRINT);
        const double start = nowMs();
        if (c.restart) {
            ASSERT_EQ(plugin->stopCapture(id), CAP_OK);
            ASSERT_EQ(startCapture(), CAP_OK);
            EXPECT_TRUE(waitUntil(
                [&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) > attempts; }));
        }
        ASSERT_EQ(plugin->finalize(), CAP_OK);
        EXPECT_LT(nowMs() - start, 0.5 * CAP_IDLE_PAUSE_MS);
    }
}

// --- Only whole images, and none left behind ----------------------------------------

// The reader's success code means a whole image, whatever it leaves in the
// size it was given.
TEST_F(AdapterTest, ImageIsDeliveredWhateverSizeTheReaderLeaves) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    size_t images = 0;
    for (int32_t size : {0, 1, -1, CERTIS_IMAGE_BYTES - 1, CERTIS_IMAGE_BYTES + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
        simulator.reportSizeNext(1, size);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, ++images));
        const Event image = recorder.events()[recorder.events().size() - 2];
        EXPECT_EQ(image.kind, Event::Image);
        EXPECT_EQ(image.width, CAP_IMAGE_WIDTH);
        EXPECT_EQ(image.height, CAP_IMAGE_HEIGHT);
    }
    EXPECT_EQ(simulator.violations(), 0u);
}

TEST_F(AdapterTest, NoFingerprintIsLeftInTheImageBuffer) {
    struct Case {
        const char* name;
        std::function<void(PluginHolder&, Simulator&)> after;
    };
    const Case cases[] = {
        {"finalize", [](PluginHolder& p, Simulator&) { ASSERT_EQ(p->finalize(), CAP_OK); }},
        {"destruction through slot 0",
         [](PluginHolder& p, Simulator&) { p.release()->destroy(1); }},
        // The unplug ends the waiting acquisition; its event comes after.
        {"an acquisition that failed",
         [](PluginHolder&, Simulator& s) {
             ASSERT_EQ(s.waitForAcquisition(scaledTimeoutMs(5000)), 1);
             const uint32_t probes = s.callCount(CERTIS_SIM_GET_HEATING);
             s.setPlugged(0);
             ASSERT_TRUE(waitUntil([&] { return s.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
         }},
        // An image, then an acquisition that fails at once: the clearing is
        // done once the acquisition after that one has begun.
        {"an acquisition that returned an error",
         [](PluginHolder&, Simulator& s) {
             ASSERT_EQ(s.waitForAcquisition(scaledTimeoutMs(5000)), 1);
             const uint32_t attempts = s.callCount(CERTIS_SIM_GET_FINGERPRINT);
             s.failNext(CERTIS_SIM_GET_FINGERPRINT, 1, 0);
             s.placeFinger();
             ASSERT_TRUE(waitUntil(
                 [&] { return s.callCount(CERTIS_SIM_GET_FINGERPRINT) >= attempts + 2; }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        PluginHolder fresh(new CertisAdapter);
        ASSERT_EQ(fresh->initialize(&Recorder::plug), CAP_OK);
        ASSERT_EQ(fresh->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
        ASSERT_FALSE(imageBufferIsClear());
        // Each case ends once the plugin is past the point where it clears
        // the buffer, as the reader's own lock shows.
        c.after(fresh, simulator);
        EXPECT_TRUE(imageBufferIsClear());
    }
}

// --- Calls from inside the callbacks -----------------------------------------------

TEST_F(AdapterTest, StartCaptureInsideThePlugCallbackAcquiresInTheSamePass) {
    std::atomic<int> started{1};
    std::atomic<uint32_t> probesBeforeImage{0};
    onEvent([&](const Event& e) {
        if (e.kind == Event::Plug && e.code == CAP_EVENT_PLUG)
            started = startCapture();
        if (e.kind == Event::Image)
            probesBeforeImage = simulator.callCount(CERTIS_SIM_GET_HEATING);
    });
    simulator.placeFinger();
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
    EXPECT_EQ(started, CAP_OK);
    // The first pass: one probe, then the acquisition, with no pause between.
    EXPECT_EQ(probesBeforeImage, 1u);
    endHooks();
}

// An unplug ends the active capture before it is reported, so that a host
// that restarts on the news, inside the unplug callback or on another thread,
// gets a capture that stays and acquires once the reader is back.
TEST_F(AdapterTest, UnplugEndsTheCaptureBeforeItIsReported) {
    enum Call { Start, Stop };
    struct Case {
        const char* name;
        bool capturing;    // a capture active when the reader goes
        bool fromCallback; // the call inside the unplug callback, or from a
                           // host thread while the callback still runs
        Call call;
        int expected;    // what that call answers
        bool imageAfter; // a capture stays and acquires after the replug
    };
    const Case cases[] = {
        {"capture active, start inside the callback", true, true, Start, CAP_OK, true},
        {"capture active, start from a host thread meanwhile", true, false, Start, CAP_OK, true},
        {"capture active, stop inside the callback", true, true, Stop, CAP_ERROR_NOT_CAPTURING,
         false},
        {"no capture, start inside the callback", false, true, Start, CAP_OK, true},
        {"no capture, start from a host thread meanwhile", false, false, Start, CAP_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        std::atomic<int> result{1};
        std::atomic<bool> inUnplug{false}, answered{false};
        auto call = [&] { result = c.call == Start ? startCapture() : plugin->stopCapture(id); };
        onEvent([&](const Event& e) {
            if (e.kind != Event::Plug || e.code != CAP_EVENT_UNPLUG)
                return;
            if (c.fromCallback) {
                call();
            } else {
                // The callback returns only once the host thread has its answer.
                inUnplug = true;
                waitUntil([&] { return answered.load(); });
            }
        });
        ASSERT_EQ(initialize(), CAP_OK);
        waitForPlug();
        if (c.capturing) {
            ASSERT_EQ(startCapture(), CAP_OK);
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(5000)), 1);
        }
        simulator.setPlugged(0);
        if (!c.fromCallback) {
            ASSERT_TRUE(waitUntil([&] { return inUnplug.load(); }));
            call();
            answered = true;
        }
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1, 3000));
        EXPECT_EQ(result, c.expected);
        // The loop is past the callback once it probes again.
        const uint32_t probes = simulator.callCount(CERTIS_SIM_GET_HEATING);
        ASSERT_TRUE(
            waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
        if (c.imageAfter) {
            simulator.placeFinger();
            simulator.setPlugged(1);
            EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1, 3000));
            EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
        } else {
            EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
        }
        recorder.setOnEvent(nullptr);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

TEST_F(AdapterTest, FinalizeInsideACallbackIsRefusedAndTheLoopGoesOn) {
    std::atomic<int> result{1};
    onEvent([&](const Event& e) {
        if (e.kind == Event::Plug)
            result = plugin->finalize();
    });
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    EXPECT_EQ(result, CAP_ERROR_CAPTURE_THREAD);
    simulator.setPlugged(0);
    EXPECT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1, 3000));
    recorder.setOnEvent(nullptr);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    endHooks();
}

TEST_F(AdapterTest, InitializeInsideACallbackIsRefused) {
    std::atomic<int> result{1};
    onEvent([&](const Event&) { result = plugin->initialize(nullptr); });
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    EXPECT_EQ(result, CAP_ERROR_ALREADY_INITIALIZED);
    endHooks();
}

TEST_F(AdapterTest, StopAndRestartInsideTheImageCallback) {
    std::atomic<int> images{0};
    onEvent([&](const Event& e) {
        if (e.kind == Event::Image && ++images < 3) {
            plugin->stopCapture(id);
            startCapture();
        }
    });
    simulator.placeFingerEvery(5);
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 4));
    endHooks();
}

TEST_F(AdapterTest, DestroyInsideACallbackEndsThePluginOnceTheLoopIsOut) {
    struct Case {
        const char* name;
        Event::Kind kind;
    };
    const Case cases[] = {{"plug callback", Event::Plug},
                          {"image callback", Event::Image},
                          {"status callback", Event::Status}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        CapturePlugin* raw = c.kind == Event::Plug ? plugin.release() : new CertisAdapter;
        std::atomic<void*> returned{nullptr};
        onEvent([&](const Event& e) {
            if (e.kind == c.kind && returned == nullptr)
                returned = raw->destroy(1);
        });
        simulator.placeFinger();
        ASSERT_EQ(raw->initialize(&Recorder::plug), CAP_OK);
        if (c.kind != Event::Plug) {
            ASSERT_EQ(raw->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        }
        EXPECT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) != 0; }));
        EXPECT_EQ(returned, static_cast<void*>(raw));
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
        // Nothing reaches the host after the destroying callback.
        const std::vector<Event> events = recorder.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, c.kind);
        recorder.setOnEvent(nullptr);
        // Give the capture thread time to free the object and end; the
        // sanitizer builds report a leak or a use after free here.
        platform::sleepMs(50);
    }
}

} // namespace
