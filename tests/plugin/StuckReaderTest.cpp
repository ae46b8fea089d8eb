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
    // Finalizes `p`, or destroys it through slot 0, noting the answer.
    void finalizeOrDestroy(CapturePlugin* p, bool destroy) {
        answer = destroy ? reinterpret_cast<intptr_t>(p->destroy(1)) : p->finalize();
        answered = true;
    }
    std::atomic<intptr_t> answer{1};
    std::atomic<bool> answered{false};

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

// A finalize or slot 0 that gives up on the reader leaves no fingerprint
// behind: with the loop out of the acquisition (here in the probe after an
// image), the buffer is cleared before the answer; while the reader holds an
// acquisition the buffer is the reader's, cleared once it lets go, also while
// another thread's abort that does not return keeps the library loaded.
TEST_F(StuckReaderTest, NoFingerprintStaysAfterAGiveUp) {
    struct Case {
        const char* name;
        bool destroy;       // slot 0, or finalize
        int hold;           // where the reader holds on, after the first image
        bool clearAtAnswer; // the buffer is the plugin's to clear at the answer
        bool abortHeld;     // a stopCapture's abort is held meanwhile too
    };
    const Case cases[] = {
        {"finalize, the probe after an image held", false, CERTIS_SIM_HOLD_PROBE, true, false},
        {"slot 0, the probe after an image held", true, CERTIS_SIM_HOLD_PROBE, true, false},
        {"finalize, an acquisition held with its finger", false, CERTIS_SIM_HOLD_AT_END, false,
         false},
        {"slot 0, an acquisition held with its finger", true, CERTIS_SIM_HOLD_AT_END, false, false},
        {"finalize, the acquisition and a stop's abort held", false, CERTIS_SIM_HOLD_AT_END, false,
         true},
        {"slot 0, the acquisition and a stop's abort held", true, CERTIS_SIM_HOLD_AT_END, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        answered = false;
        CapturePlugin* raw = new CertisAdapter;
        // The reader holds its next call from inside the first image's
        // finger-up callback.
        std::atomic<bool> held{false};
        onEvent([&](const Event& e) {
            if (e.kind == Event::Status && e.code == CAP_EVENT_FINGER_UP && !held.exchange(true))
                simulator.holdNext(c.hold);
        });
        ASSERT_EQ(raw->initialize(&Recorder::plug), CAP_OK);
        ASSERT_EQ(raw->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
        if (c.hold == CERTIS_SIM_HOLD_AT_END)
            simulator.placeFinger(); // taken, and held on to with its image
        ASSERT_EQ(simulator.waitForHold(c.hold, scaledTimeoutMs(hangGuardMs)), 1);
        ASSERT_FALSE(imageBufferIsClear());
        std::atomic<int> stopped{1};
        std::thread stopper;
        if (c.abortHeld) {
            simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
            stopper = std::thread([&] { stopped = raw->stopCapture(id); });
            ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)),
                      1);
        }

        EXPECT_TRUE(answersOnAnotherThread([&] { finalizeOrDestroy(raw, c.destroy); },
                                           [&] {
                                               if (!answered) {
                                                   simulator.releaseHold(c.hold);
                                                   simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
                                               }
                                           },
                                           stuckBoundMs + hangGuardMs))
            << "the call waited for the reader";
        EXPECT_EQ(answer, c.destroy ? reinterpret_cast<intptr_t>(raw) : intptr_t{CAP_OK});
        if (c.clearAtAnswer) {
            EXPECT_TRUE(imageBufferIsClear()) << "a fingerprint stayed after the answer";
        }
        simulator.releaseHold(c.hold);
        if (c.abortHeld) {
            // Out of the acquisition, with the library still in the abort's use.
            auto* adapter = static_cast<CertisAdapter*>(raw);
            EXPECT_TRUE(waitUntil([&] { return adapter->loopEndedForTesting(); }));
            EXPECT_TRUE(imageBufferIsClear())
                << "a fingerprint stayed after the reader let go of the acquisition";
            EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 0u);
            simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
            stopper.join();
            EXPECT_EQ(stopped, CAP_OK);
        }
        EXPECT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
        EXPECT_TRUE(imageBufferIsClear()) << "a fingerprint stayed after the reader let go";
        recorder.setOnEvent(nullptr);
        if (!c.destroy) {
            EXPECT_TRUE(waitUntil([&] {
                if (raw->initialize(nullptr) != CAP_OK)
                    return false;
                EXPECT_EQ(raw->finalize(), CAP_OK);
                return true;
            }));
            raw->destroy(1);
        }
    }
}

// Another thread's abort that the reader does not return from: finalize and
// slot 0, which wait for it to release the library, answer within their bound
// once the capture thread has ended; that thread, as it comes out of the
// reader, releases everything itself, and after slot 0 frees the object
// before its own stopCapture answers (the sanitizer builds report a leak or a
// use after free otherwise).
TEST_F(StuckReaderTest, AnAbortThatDoesNotReturnDelaysFinalizeOnlyForItsBound) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "slot 0" : "finalize");
        simulator.reset();
        recorder.clear();
        answered = false;
        CapturePlugin* raw = new CertisAdapter;
        ASSERT_EQ(raw->initialize(&Recorder::plug), CAP_OK);
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
        ASSERT_EQ(raw->startCapture(id, &Recorder::status, &Recorder::image, 0), CAP_OK);
        ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        // The stop's abort ends the acquisition, then does not return.
        simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
        std::atomic<int> stopped{1};
        std::thread stopper([&] { stopped = raw->stopCapture(id); });
        ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)), 1);
        // The loop is past the aborted acquisition once it probes again.
        ASSERT_TRUE(waitForProbes());
        const size_t events = recorder.events().size();

        const double began = nowMs();
        EXPECT_TRUE(answersOnAnotherThread([&] { finalizeOrDestroy(raw, destroy); },
                                           [&] {
                                               if (!answered)
                                                   simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
                                           },
                                           stuckBoundMs + hangGuardMs))
            << "the call waited for another thread's abort";
        EXPECT_EQ(answer, destroy ? reinterpret_cast<intptr_t>(raw) : intptr_t{CAP_OK});
        EXPECT_GE(nowMs() - began, stuckBoundMs * 0.9) << "it gave up before its bound";
        // The abort still uses the library.
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 0u);
        if (!destroy) {
            EXPECT_EQ(raw->initialize(&Recorder::plug), CAP_ERROR_LIBRARY);
            EXPECT_EQ(raw->finalize(), CAP_ERROR_NOT_INITIALIZED);
            EXPECT_EQ(raw->startCapture(id, &Recorder::status, &Recorder::image, 0),
                      CAP_ERROR_NOT_INITIALIZED);
        }
        // The thread out of the abort released the reader before its answer.
        simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
        stopper.join();
        EXPECT_EQ(stopped, CAP_OK);
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
        EXPECT_TRUE(imageBufferIsClear());
        EXPECT_EQ(recorder.events().size(), events) << "a callback came after the answer";
        if (!destroy) {
            EXPECT_EQ(raw->initialize(&Recorder::plug), CAP_OK);
            EXPECT_EQ(raw->finalize(), CAP_OK);
            raw->destroy(1);
        }
    }
}

// A call that waits for a loop ending itself (after a finalize during
// registration) gives up on another thread's abort that holds the release,
// as on a stuck loop; the thread out of the abort releases everything.
TEST_F(StuckReaderTest, AWaiterGivesUpOnAnAbortThatHoldsTheRelease) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
    std::atomic<int> stopped{1};
    std::thread stopper([&] { stopped = plugin->stopCapture(id); });
    ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)), 1);
    ASSERT_TRUE(waitForProbes()); // past the aborted acquisition
    CertisAdapter::setRegistering(true);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    CertisAdapter::setRegistering(false);
    std::atomic<int> initialized{1};
    EXPECT_TRUE(answersOnAnotherThread([&] { initialized = initialize(); },
                                       [&] {
                                           if (initialized == 1)
                                               simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
                                       },
                                       stuckBoundMs + hangGuardMs))
        << "initialize waited for another thread's abort";
    EXPECT_EQ(initialized, CAP_ERROR_LIBRARY);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 0u);
    simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
    stopper.join();
    EXPECT_EQ(stopped, CAP_OK);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
    EXPECT_EQ(initialize(), CAP_OK);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
}

} // namespace
