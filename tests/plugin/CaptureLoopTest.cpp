// CertisAdapter's capture loop against the simulated reader: presence
// events, images and their brackets, the pacing of failed acquisitions, and
// the image buffer.
#include "tests/plugin/AdapterFixture.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace adapter_testing;

// --- Events and images ---------------------------------------------------------

TEST_F(AdapterTest, RoadOfOneImage) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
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
    std::atomic<uint32_t> probesAtPlug{0};
    onEvent([&](const Event& e) {
        if (e.kind == Event::Plug)
            probesAtPlug = simulator.callCount(CERTIS_SIM_GET_HEATING);
    });
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    // Reported by the very first probe, which no pause comes before.
    EXPECT_EQ(probesAtPlug, 1u);
    endHooks();
}

TEST_F(AdapterTest, AbsentReaderGivesNoEventsAndOneProbePerPause) {
    simulator.setPlugged(0);
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) >= 1; }));
    const double first = nowMs();
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) >= 3; }));
    // Never faster than one probe per pause (a busy machine only slows it).
    EXPECT_GE(nowMs() - first, 2 * 0.9 * CAP_IDLE_PAUSE_MS);
    EXPECT_TRUE(recorder.events().empty());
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
    waitForPlug(); // the loop now pauses until the next probe
    const double start = nowMs();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    // Woken: well before the pause would have ended by itself.
    EXPECT_LT(nowMs() - start, 0.5 * CAP_IDLE_PAUSE_MS);
}

TEST_F(AdapterTest, CaptureStartedRightAfterInitializeIsKept) {
    simulator.placeFinger();
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
}

// --- Failed acquisitions are paced ---------------------------------------------

TEST_F(AdapterTest, FailedAcquisitionsArePaced) {
    struct Case {
        const char* name;
        std::function<void(Simulator&)> fault;
        uint32_t attempts; // counted, from the first
        uint32_t pauseMs;  // at least this between two of them
    };
    const Case cases[] = {
        // One attempt per idle pause.
        {"reader absent", [](Simulator& s) { s.setPlugged(0); }, 3, CAP_IDLE_PAUSE_MS},
        // A short pause after each failure: tens per second, not millions.
        {"present reader failing every acquisition",
         [](Simulator& s) { s.failNext(CERTIS_SIM_GET_FINGERPRINT, 0xFFFFFFFFu, 0); }, 10,
         CAP_RETRY_PAUSE_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        c.fault(simulator);
        ASSERT_EQ(initialize(), CAP_OK);
        ASSERT_EQ(startCapture(), CAP_OK);
        // The start's own wake-up ends the first pause at once: count from
        // the second attempt.
        auto attempts = [&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT); };
        ASSERT_TRUE(waitUntil([&] { return attempts() >= 2; }));
        const double first = nowMs();
        ASSERT_TRUE(waitUntil([&] { return attempts() >= c.attempts + 1; },
                              hangGuardMs + c.attempts * c.pauseMs));
        // Never faster than the pause; a busy machine only slows it.
        EXPECT_GE(nowMs() - first, (c.attempts - 1) * 0.9 * c.pauseMs);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

// Every wait of the loop, and every abort schedule of a stop, asks for
// exactly its constant: the timing tests above only bound it from below.
namespace waits {
std::mutex mutex;
std::vector<std::pair<CertisAdapter::Wait, uint32_t>> asked;
void record(CertisAdapter::Wait wait, uint32_t milliseconds) {
    std::lock_guard<std::mutex> guard(mutex);
    asked.emplace_back(wait, milliseconds);
}
// What was asked for `wait` so far.
std::vector<uint32_t> of(CertisAdapter::Wait wait) {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<uint32_t> times;
    for (const auto& entry : asked)
        if (entry.first == wait)
            times.push_back(entry.second);
    return times;
}
} // namespace waits

TEST_F(AdapterTest, EveryWaitAsksForItsConstant) {
    using Wait = CertisAdapter::Wait;
    struct Case {
        const char* name;
        Wait wait;
        uint32_t constant;
        // Brings the plugin, initialized, to that wait.
        std::function<void(AdapterTest&, Simulator&, CapturePlugin*)> bring;
    };
    auto failingCapture = [](AdapterTest&, Simulator& s, CapturePlugin* p) {
        s.failNext(CERTIS_SIM_GET_FINGERPRINT, 0xFFFFFFFFu, 0);
        ASSERT_EQ(p->startCapture(id, nullptr, nullptr, 0), CAP_OK);
    };
    auto stopDuringAnAcquisition = [](AdapterTest&, Simulator& s, CapturePlugin* p) {
        ASSERT_EQ(p->startCapture(id, nullptr, nullptr, 0), CAP_OK);
        ASSERT_EQ(s.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        ASSERT_EQ(p->stopCapture(id), CAP_OK);
    };
    auto finalizeDuringAnAcquisition = [](AdapterTest&, Simulator& s, CapturePlugin* p) {
        ASSERT_EQ(p->startCapture(id, nullptr, nullptr, 0), CAP_OK);
        ASSERT_EQ(s.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        ASSERT_EQ(p->finalize(), CAP_OK);
    };
    const Case cases[] = {
        {"idle pause", Wait::IdlePause, CAP_IDLE_PAUSE_MS,
         [](AdapterTest&, Simulator&, CapturePlugin*) {}},
        {"retry pause", Wait::RetryPause, CAP_RETRY_PAUSE_MS, failingCapture},
        {"pause while the reader is absent", Wait::AbsentPause, CAP_IDLE_PAUSE_MS,
         [](AdapterTest&, Simulator& s, CapturePlugin* p) {
             // Once the loop has seen the reader gone: an unplug during the
             // capture would end it.
             s.setPlugged(0);
             const uint32_t probes = s.callCount(CERTIS_SIM_GET_HEATING);
             ASSERT_TRUE(waitUntil([&] { return s.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
             ASSERT_EQ(p->startCapture(id, nullptr, nullptr, 0), CAP_OK);
         }},
        {"stop budget", Wait::StopBudget, CAP_STOP_RETRY_MS, stopDuringAnAcquisition},
        {"abort back-off of a stop", Wait::AbortBackoff, CAP_ABORT_BACKOFF_MAX_MS,
         stopDuringAnAcquisition},
        {"stuck-reader budget", Wait::StuckBudget, CAP_STUCK_READER_MS,
         finalizeDuringAnAcquisition},
        {"abort back-off of a finalize", Wait::AbortBackoff, CAP_ABORT_BACKOFF_MAX_MS,
         finalizeDuringAnAcquisition},
    };
    CertisAdapter::observeWaitsForTesting(&waits::record);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        {
            std::lock_guard<std::mutex> guard(waits::mutex);
            waits::asked.clear();
        }
        ASSERT_EQ(initialize(), CAP_OK);
        c.bring(*this, simulator, plugin.plugin);
        EXPECT_TRUE(waitUntil([&] { return !waits::of(c.wait).empty(); })) << "never asked";
        for (uint32_t asked : waits::of(c.wait))
            EXPECT_EQ(asked, c.constant);
        plugin->finalize();
    }
    CertisAdapter::observeWaitsForTesting(nullptr);
}

TEST_F(AdapterTest, ReaderArrivingDuringACaptureIsNoticedWithinThePause) {
    simulator.setPlugged(0);
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) >= 1; }));
    EXPECT_TRUE(recorder.events().empty());

    // The loop now pauses after the failed attempt, but only for one pause.
    simulator.setPlugged(1);
    simulator.placeFinger();
    ASSERT_TRUE(
        recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1, 3 * CAP_IDLE_PAUSE_MS));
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
        // After the failed attempt the loop pauses, for a whole idle pause.
        ASSERT_TRUE(
            waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) >= 1; }));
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

// --- Whole images, and none left behind ----------------------------------------

// The reader's success code means a whole image, whatever it leaves in the
// size it was given.
TEST_F(AdapterTest, ImageIsDeliveredWhateverSizeTheReaderLeaves) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    size_t images = 0;
    for (int32_t size : {0, 1, -1, CERTIS_IMAGE_BYTES - 1, CERTIS_IMAGE_BYTES + 1}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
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
             ASSERT_EQ(s.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
             const uint32_t probes = s.callCount(CERTIS_SIM_GET_HEATING);
             s.setPlugged(0);
             ASSERT_TRUE(waitUntil([&] { return s.callCount(CERTIS_SIM_GET_HEATING) > probes; }));
         }},
        // An image, then an acquisition that fails at once: the clearing is
        // done once the acquisition after that one has begun.
        {"an acquisition that returned an error",
         [](PluginHolder&, Simulator& s) {
             ASSERT_EQ(s.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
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

} // namespace
