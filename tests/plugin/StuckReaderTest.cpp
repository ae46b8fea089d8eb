// A reader call that never returns does not hang the host for ever: finalize
// and slot 0 answer once their bound has passed, the capture thread releases
// everything itself when the reader lets go, and until then the plugin says
// that the reader library cannot be used.
#include "platform/Time.h"
#include "tests/plugin/AdapterFixture.h"

#include <atomic>
#include <functional>
#include <thread>

namespace {

using namespace adapter_testing;

// How the reader holds on to the loop: a probe that never returns, or an
// acquisition that ignores every abort, each until the test releases it.
struct Stuck {
    const char* name;
    int hold;
    bool capturing;
};
const Stuck stuckCalls[] = {
    {"a probe that never returns", CERTIS_SIM_HOLD_PROBE, false},
    {"an acquisition that ignores every abort", CERTIS_SIM_HOLD_AT_START, true}};

// On the scaled bound: the bound itself is a twentieth of the constant.
class StuckReaderTest : public AdapterTest {
  protected:
    ScaledWaits scaled;
    const uint32_t stuckBoundMs = scaled(CAP_STUCK_READER_MS);

    // Initializes `p` and leaves its loop inside the reader call `stuck`.
    void getStuck(CapturePlugin* p, const Stuck& stuck) {
        simulator.reset();
        recorder.clear();
        ASSERT_EQ(p->initialize(&Recorder::plug), CAP_OK);
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
        simulator.holdNext(stuck.hold);
        if (stuck.capturing) {
            ASSERT_EQ(p->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        }
        ASSERT_EQ(simulator.waitForHold(stuck.hold, scaledTimeoutMs(hangGuardMs)), 1);
    }
    // Lets the reader go (the acquisition, which nobody aborts any more,
    // ends with a finger), and waits until the capture thread has released
    // the reader library.
    void letGo(const Stuck& stuck) {
        if (stuck.capturing)
            simulator.placeFinger();
        simulator.releaseHold(stuck.hold);
        EXPECT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }))
            << "the capture thread did not release the reader";
    }
};

// finalize answers once its bound has passed; until the reader lets go,
// initialize says the reader library cannot be used, and nothing reaches the
// host; once it has, the plugin starts afresh.
TEST_F(StuckReaderTest, FinalizeAnswersWithinItsBound) {
    for (const Stuck& stuck : stuckCalls) {
        SCOPED_TRACE(stuck.name);
        getStuck(plugin.plugin, stuck);
        std::atomic<int> answer{1};
        const double began = nowMs();
        // Only a finalize that hangs is let go here.
        EXPECT_TRUE(answersOnAnotherThread([&] { answer = plugin->finalize(); },
                                           [&] {
                                               if (answer == 1)
                                                   simulator.releaseHold(stuck.hold);
                                           },
                                           stuckBoundMs + hangGuardMs))
            << "finalize waited for the reader";
        EXPECT_EQ(answer, CAP_OK);
        EXPECT_GE(nowMs() - began, stuckBoundMs * 0.9) << "it gave up before its bound";
        const size_t events = recorder.events().size();

        EXPECT_EQ(plugin->initialize(&Recorder::plug), CAP_ERROR_LIBRARY);
        EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(startCapture(), CAP_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 0u);

        letGo(stuck);
        EXPECT_EQ(recorder.events().size(), events) << "a callback came after finalize";
        int again = CAP_ERROR_LIBRARY;
        EXPECT_TRUE(waitUntil([&] {
            again = plugin->initialize(&Recorder::plug);
            return again != CAP_ERROR_LIBRARY;
        }));
        EXPECT_EQ(again, CAP_OK);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

// Slot 0 on a host thread answers once its bound has passed; the object goes
// when the capture thread lets go of the reader (the sanitizer builds report
// a leak or a use after free otherwise).
TEST_F(StuckReaderTest, SlotZeroAnswersWithinItsBound) {
    for (const Stuck& stuck : stuckCalls) {
        SCOPED_TRACE(stuck.name);
        CapturePlugin* raw = new CertisAdapter;
        getStuck(raw, stuck);
        std::atomic<void*> answer{nullptr};
        EXPECT_TRUE(answersOnAnotherThread([&] { answer = raw->destroy(1); },
                                           [&] {
                                               if (answer == nullptr)
                                                   simulator.releaseHold(stuck.hold);
                                           },
                                           stuckBoundMs + hangGuardMs))
            << "slot 0 waited for the reader";
        EXPECT_EQ(answer, static_cast<void*>(raw));
        const size_t events = recorder.events().size();
        letGo(stuck);
        EXPECT_EQ(recorder.events().size(), events) << "a callback came after slot 0";
    }
}

// A stuck reader while the plugin is in a host callback is the host's: the
// bound does not apply, and finalize waits for the callback as before.
TEST_F(StuckReaderTest, FinalizeWaitsForACallbackWhateverTheBound) {
    std::atomic<bool> inCallback{false}, leave{false};
    onEvent([&](const Event& e) {
        if (e.kind == Event::Status && e.code == CAP_EVENT_FINGER_DOWN) {
            inCallback = true;
            waitUntil([&] { return leave.load(); }, stuckBoundMs + hangGuardMs);
        }
    });
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    simulator.placeFinger();
    ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
    std::atomic<bool> answered{false};
    std::thread finalizer([&] {
        EXPECT_EQ(plugin->finalize(), CAP_OK);
        answered = true;
    });
    // Past the bound, finalize still waits for the callback.
    const double began = nowMs();
    while (nowMs() - began < stuckBoundMs * 1.2 && !answered)
        platform::sleepMs(10);
    EXPECT_FALSE(answered.load()) << "finalize left while a callback ran";
    leave = true;
    finalizer.join();
    EXPECT_TRUE(answered.load());
    recorder.setOnEvent(nullptr);
}

} // namespace
