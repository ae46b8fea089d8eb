// Stopping a capture while the loop and the reader are at their most awkward
// moments: stopCapture never waits for the host, nothing of a stopped capture
// begins after the answer, and finalize and slot 0 wait the loop out.
#include "tests/plugin/AdapterFixture.h"

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace adapter_testing;

// The proof of the stop handshake (plugin/CaptureHandshake.h) holds only for
// sequentially consistent operations; they all take this one order.
static_assert(CaptureHandshake::proofOrder == std::memory_order_seq_cst,
              "the handshake's operations must stay sequentially consistent");

// --- Stopping is final, and never waits for the host ---------------------------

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
        ASSERT_EQ(simulator.waitForHold(c.hold, scaledTimeoutMs(hangGuardMs)), 1);

        std::atomic<int> stopped{1};
        if (c.hold == CERTIS_SIM_HOLD_AT_START) {
            // The stop's first abort finds nothing waiting and is held on its
            // way back; meanwhile the acquisition begins to wait, and the
            // stop's next abort ends it before the stop answers.
            simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
            std::thread stopper([&] { stopped = plugin->stopCapture(id); });
            ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)),
                      1);
            EXPECT_EQ(simulator.ignoredAborts(), 1u);
            simulator.releaseHold(c.hold);
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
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

// Every stop's abort reaches the reader: a stopped capture's acquisition is
// never left waiting once the reader waits, so the next capture's first
// finger reaches the next capture.
//
// - A stop that finds another thread's abort under way leaves its abort to
//   that thread, which makes it once its own abort is back.
// - A stop whose every abort comes before the acquisition waits leaves it to
//   the next startCapture, which finds the loop still in the stopped
//   capture's acquisition and aborts it.
TEST_F(AdapterTest, EveryStopsAbortReachesTheReader) {
    enum Way { AnotherAbortUnderWay, AbortTooEarlyForEveryRetry };
    struct Case {
        const char* name;
        Way way;
    };
    const Case cases[] = {{"a stop that finds another abort under way", AnotherAbortUnderWay},
                          {"an abort too early for every retry", AbortTooEarlyForEveryRetry}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        recorder.clear();
        stoppedCaptureCalls = 0;
        ASSERT_EQ(initialize(), CAP_OK);
        waitForPlug();
        if (c.way == AnotherAbortUnderWay) {
            // Thread A stops capture 1; its abort ends the acquisition and is
            // then held in the reader.
            ASSERT_EQ(plugin->startCapture(id, &stoppedCaptureStatus, &stoppedCaptureImage, 0),
                      CAP_OK);
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
            simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
            std::atomic<int> first{1};
            std::thread a([&] { first = plugin->stopCapture(id); });
            ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)),
                      1);
            // Capture 2 begins its acquisition; thread B stops it while A's
            // abort is still in the reader.
            const uint32_t acquisitions = simulator.callCount(CERTIS_SIM_GET_FINGERPRINT);
            ASSERT_EQ(plugin->startCapture(id, &stoppedCaptureStatus, &stoppedCaptureImage, 0),
                      CAP_OK);
            ASSERT_TRUE(waitUntil([&] {
                return simulator.callCount(CERTIS_SIM_GET_FINGERPRINT) > acquisitions &&
                       simulator.waitForAcquisition(0) == 1;
            }));
            EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
            simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
            a.join();
            EXPECT_EQ(first, CAP_OK);
        } else {
            // Every abort of the stop comes while the acquisition has not
            // begun to wait; it waits only after the stop has answered.
            simulator.holdNext(CERTIS_SIM_HOLD_AT_START);
            ASSERT_EQ(plugin->startCapture(id, &stoppedCaptureStatus, &stoppedCaptureImage, 0),
                      CAP_OK);
            ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_AT_START, scaledTimeoutMs(hangGuardMs)),
                      1);
            EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
            simulator.releaseHold(CERTIS_SIM_HOLD_AT_START);
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        }
        // The next capture gets the first finger placed once it has answered.
        ASSERT_EQ(startCapture(), CAP_OK);
        simulator.placeFinger();
        EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1))
            << "a stopped capture's acquisition took the next capture's finger";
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

// A reader that ignores every abort: stopCapture answers all the same, after
// a few retries; the acquisition it leaves brings an image that is nobody's.
TEST_F(AdapterTest, StopAnswersOnAReaderThatIgnoresEveryAbort) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(plugin->startCapture(id, &stoppedCaptureStatus, &stoppedCaptureImage, 0), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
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

// A slow abort delays only the stopCapture that made it: every other slot
// answers meanwhile, a second stop included.
TEST_F(AdapterTest, SlowAbortDelaysOnlyTheStopThatMadeIt) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
    std::atomic<int> slowStop{1};
    std::thread stopper([&] { slowStop = plugin->stopCapture(id); });
    ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)), 1);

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

// --- finalize and slot 0 wait the loop out -------------------------------------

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
        ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_AT_START, scaledTimeoutMs(hangGuardMs)), 1);
        std::atomic<int> first{1};
        std::thread finalizer([&] { first = plugin->finalize(); });
        ASSERT_TRUE(waitUntil([&] { return simulator.ignoredAborts() >= 1; }));
        if (c.waitsForTheEnd) {
            std::thread releaser([&] {
                EXPECT_TRUE(waitForWaitingCalls(plugin.plugin, 1));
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

// finalize, unlike stopCapture, waits for the loop: on a reader that ignores
// aborts it keeps aborting, but backs off instead of spinning.
TEST_F(AdapterTest, FinalizeOnAReaderThatIgnoresAbortsBacksOff) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    simulator.blockNextAcquisition(1000);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    const uint32_t before = simulator.callCount(CERTIS_SIM_ABORT);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
    const uint32_t aborts = simulator.callCount(CERTIS_SIM_ABORT) - before;
    EXPECT_GE(aborts, 5u);
    EXPECT_LE(aborts, 100u);
}

// Slot 0 on a host thread while other calls come: from a callback (a second
// slot 0), or from other host threads, which wait for the stop. The object
// goes once, after the last of them is out (the sanitizer builds report a use
// after free otherwise).
TEST_F(AdapterTest, SlotZeroOnAHostThreadMeetsOtherCalls) {
    struct Case {
        const char* name;
        std::function<int(CapturePlugin*)> call; // on another host thread
        bool waits;                              // for slot 0's stop to end
    };
    const Case cases[] = {
        {"slot 0 from a callback", nullptr, false},
        {"stopCapture", [](CapturePlugin* p) { return p->stopCapture(id); }, false},
        {"finalize", [](CapturePlugin* p) { return p->finalize(); }, true},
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
                    // Once the host thread's slot 0 has begun its stop, the
                    // plugin is no longer running, and it waits for this.
                    waitUntil([&] {
                        return raw->startCapture(id, nullptr, nullptr, 0) ==
                               CAP_ERROR_NOT_INITIALIZED;
                    });
                    fromCallback = raw->destroy(1);
                }
            });
            simulator.placeFinger();
        } else {
            // Held before it waits, the acquisition ignores slot 0's aborts.
            simulator.holdNext(CERTIS_SIM_HOLD_AT_START);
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
            ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_AT_START, scaledTimeoutMs(hangGuardMs)),
                      1);
            std::thread destroyer([&] { raw->destroy(1); });
            ASSERT_TRUE(waitUntil([&] { return simulator.ignoredAborts() >= 1; }));
            std::atomic<int> answer{1};
            std::atomic<bool> answered{false};
            std::thread caller([&] {
                answer = c.call(raw);
                answered = true;
            });
            if (c.waits) {
                EXPECT_TRUE(waitForWaitingCalls(raw, 1));
                EXPECT_FALSE(answered.load());
            } else {
                EXPECT_TRUE(waitUntil([&] { return answered.load(); }));
            }
            simulator.releaseHold(CERTIS_SIM_HOLD_AT_START);
            caller.join();
            destroyer.join();
            EXPECT_EQ(answer, CAP_ERROR_NOT_INITIALIZED);
        }
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
        recorder.setOnEvent(nullptr);
    }
}

} // namespace
