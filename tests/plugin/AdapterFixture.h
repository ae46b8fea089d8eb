// What the CertisAdapter tests share: a fixture with the simulated reader, a
// recorder of the callbacks and one plugin, and helpers that wait for the
// state a test checks.
#ifndef CERTIS_TESTS_ADAPTER_ADAPTERFIXTURE_H
#define CERTIS_TESTS_ADAPTER_ADAPTERFIXTURE_H

#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace adapter_testing {

using namespace testing_support;

extern const char* const id;

// A second plug callback, to tell which one a plugin kept.
extern std::atomic<int> otherPlugEvents;
void CAP_CALLBACK otherPlug(const char*, int);

// Callbacks of a capture that a test stops: counted, so that anything that
// reaches them afterwards shows.
extern std::atomic<int> stoppedCaptureCalls;
void CAP_CALLBACK stoppedCaptureStatus(const char*, int);
void CAP_CALLBACK stoppedCaptureImage(const char*, int, int, const unsigned char*, int, int);

// Whether the plugin's one image buffer holds nothing but zeros.
bool imageBufferIsClear();

// Runs `call` on another thread and waits (generously) for its answer, so
// that a call that hangs fails the test instead of the run. Returns whether
// it answered; `then` runs either way, to let a hung call go.
bool answersOnAnotherThread(const std::function<void()>& call, const std::function<void()>& then,
                            unsigned timeoutMs = hangGuardMs);

class AdapterTest : public ::testing::Test {
  protected:
    explicit AdapterTest(const char* variant = "standard") : simulator(variant) {}

    void SetUp() override { ASSERT_TRUE(simulator.loaded()); }

    int initialize() { return plugin->initialize(&Recorder::plug); }
    int startCapture() { return plugin->startCapture(id, &Recorder::status, &Recorder::image, 0); }
    void waitForPlug(size_t count = 1) {
        ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, count));
    }
    // Waits until the loop has probed the reader `passes` more times than
    // so far: it is then past whatever it did before.
    bool waitForProbes(uint32_t passes = 1) {
        const uint32_t target = simulator.callCount(CERTIS_SIM_GET_HEATING) + passes;
        return waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) >= target; });
    }
    // Waits until `count` calls of the plugin wait for a start or stop to end.
    static bool waitForWaitingCalls(CapturePlugin* p, int count) {
        CertisAdapter* adapter = static_cast<CertisAdapter*>(p);
        return waitUntil([&] { return adapter->waitingCallsForTesting() >= count; });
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

} // namespace adapter_testing

#endif
