// Slots called from inside the callbacks, on the capture thread, and what
// they do to the loop.
#include "osutil/Resources.h"
#include "tests/plugin/AdapterFixture.h"

#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace adapter_testing;

// --- Calls from inside the callbacks -------------------------------------------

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
// gets a capture that stays and acquires once the reader is back. A stop made
// while the callback runs, for the capture the unplug ended, answers 0 as if
// the stop had come before the unplug, and calls no abort: the loop is in the
// callback, not in an acquisition. After the callback it answers -12.
TEST_F(AdapterTest, UnplugEndsTheCaptureBeforeItIsReported) {
    // It waits for the loop's pauses (the absent reader's): on a twentieth
    // of them.
    ScaledWaits scaled;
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
        {"capture active, stop inside the callback", true, true, Stop, CAP_OK, false},
        {"capture active, stop from a host thread meanwhile", true, false, Stop, CAP_OK, false},
        {"no capture, start inside the callback", false, true, Start, CAP_OK, true},
        {"no capture, start from a host thread meanwhile", false, false, Start, CAP_OK, true},
        {"no capture, stop inside the callback", false, true, Stop, CAP_ERROR_NOT_CAPTURING, false},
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
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        }
        const uint32_t aborts = simulator.callCount(CERTIS_SIM_ABORT);
        simulator.setPlugged(0);
        if (!c.fromCallback) {
            ASSERT_TRUE(waitUntil([&] { return inUnplug.load(); }));
            call();
            answered = true;
        }
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
        EXPECT_EQ(result, c.expected);
        if (c.call == Stop) {
            EXPECT_EQ(simulator.callCount(CERTIS_SIM_ABORT), aborts) << "the stop called an abort";
        }
        // The loop is past the callback once it probes again.
        const uint32_t probes = simulator.callCount(CERTIS_SIM_GET_HEATING);
        ASSERT_TRUE(
            waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
        if (c.imageAfter) {
            simulator.placeFinger();
            simulator.setPlugged(1);
            EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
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
    EXPECT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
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
        const long threads = settledThreadCount();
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
        // The capture thread frees the object and ends; the sanitizer builds
        // report a leak or a use after free otherwise.
        if (threads >= 0) {
            EXPECT_TRUE(waitUntil([&] { return osutil::threadCount() == threads; }));
        }
    }
}

} // namespace
