// Injected faults of the reader and the system, each checked for the codes
// the host gets and for nothing left behind (threads here; memory in the
// sanitizer builds).
#include "library/CertisApi.h"
#include "osutil/Resources.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"
#include "thread/Thread.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

const char* const id = "Certis";

// One row of the table below. An ASSERT that fails inside a scenario returns from that lambda
// only, so the test body still destroys the plugin and makes its closing checks.
struct Fault {
    // Also the source of the test's name, which uses the part before the first colon; that part
    // must differ from row to row.
    const char* name;
    const char* variant; // simulator variant, or null for no reader library
    // Runs the scenario on a fresh plugin; the recorder sees its callbacks.
    std::function<void(CapturePlugin*, Simulator*, Recorder&)> scenario;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

// Starts a capture with the recorder's callbacks; scenarios that expect a refusal use it too.
int startCapture(CapturePlugin* plugin) {
    return plugin->startCapture(id, &Recorder::status, &Recorder::image, 0);
}

const Fault faults[] = {
    {"reader library missing", nullptr,
     [](CapturePlugin* plugin, Simulator*, Recorder&) {
         EXPECT_EQ(plugin->initialize(&Recorder::plug), CAP_ERROR_LIBRARY);
         EXPECT_EQ(startCapture(plugin), CAP_ERROR_NOT_INITIALIZED);
         EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
         // The failed attempt must leave the plugin idle: a half-finished one would answer
         // CAP_ERROR_ALREADY_INITIALIZED here.
         EXPECT_EQ(plugin->initialize(&Recorder::plug), CAP_ERROR_LIBRARY);
     }},
    {"presence probe missing: the reader is never present", "no-heating",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder& recorder) {
         // A missing probe does not make initialize fail; the loop runs and takes the reader as
         // absent.
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         // The loop acquires, so it has probed and found no reader.
         ASSERT_EQ(simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
         EXPECT_TRUE(recorder.events().empty());
         EXPECT_EQ(plugin->finalize(), CAP_OK);
         EXPECT_EQ(simulator->callCount(CERTIS_SIM_CLOSE_DLL), 1u);
     }},
    {"acquisition missing", "no-fingerprint",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder& recorder) {
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         // With a finger waiting, the absence of an image can only come from the missing function.
         simulator->placeFinger();
         // Two more passes, each with an attempt that cannot acquire.
         const uint32_t probes = simulator->callCount(CERTIS_SIM_GET_HEATING);
         ASSERT_TRUE(
             waitUntil([&] { return simulator->callCount(CERTIS_SIM_GET_HEATING) >= probes + 2; }));
         EXPECT_EQ(recorder.count(Event::Image), 0u);
         EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"abort missing: finalize waits for the acquisition to end", "no-abort",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder&) {
         // With no abort to call, only a finger can end the acquisition that finalize waits for.
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         ASSERT_EQ(simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
         // Scheduled ahead, since finalize blocks this thread and nothing could place the finger
         // afterwards.
         simulator->placeFingerAfter(200);
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"close missing", "no-closedll",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder& recorder) {
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         simulator->placeFinger();
         ASSERT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
         // finalize still answers CAP_OK when there is no close function to call.
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"every vendor call failing", "standard",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder& recorder) {
         // The second argument is how many calls are to fail; the largest 32-bit value outlasts
         // the test. It is set before initialize so that the very first calls fail as well.
         for (int function = 0; function < CERTIS_SIM_FUNCTION_COUNT; ++function)
             simulator->failNext(function, 0xFFFFFFFFu, 0);
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         simulator->placeFinger();
         // A second attempt shows that the loop carries on after a failed acquisition.
         ASSERT_TRUE(
             waitUntil([&] { return simulator->callCount(CERTIS_SIM_GET_FINGERPRINT) >= 2; }));
         // Neither failure reaches the host: the failing probe reports no plug and the failing
         // acquisition no status.
         EXPECT_EQ(recorder.codes(), std::vector<int>{});
         EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"unplug in the middle of an acquisition: the capture ends until a new start", "standard",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder& recorder) {
         ScaledWaits scaled; // it waits for the absent reader's pauses
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         ASSERT_EQ(simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
         // Done while the acquisition is known to be running, which is the case under test.
         simulator->setPlugged(0);
         // The capture ended before the unplug was reported; once the
         // callback is over (the loop probes again), there is none to stop.
         ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
         const uint32_t unplugProbes = simulator->callCount(CERTIS_SIM_GET_HEATING);
         ASSERT_TRUE(waitUntil(
             [&] { return simulator->callCount(CERTIS_SIM_GET_HEATING) > unplugProbes; }));
         EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
         EXPECT_EQ(recorder.count(Event::Image), 0u);

         // Placed before the reader returns, so a capture that had wrongly survived the unplug
         // would have a finger to acquire at once.
         simulator->placeFinger(); // stays on the reader
         simulator->setPlugged(1);
         // The recorder counts from the start of the scenario, so the second plug event is the one
         // for the return of the reader.
         ASSERT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 2));
         // An active capture would acquire in the plug's own pass, before the
         // next probe.
         const uint32_t probes = simulator->callCount(CERTIS_SIM_GET_HEATING);
         ASSERT_TRUE(
             waitUntil([&] { return simulator->callCount(CERTIS_SIM_GET_HEATING) > probes; }));
         EXPECT_EQ(recorder.count(Event::Image), 0u);

         ASSERT_EQ(startCapture(plugin), CAP_OK);
         // Finger up is the last event expected, so the list compared below is complete by then.
         ASSERT_TRUE(recorder.waitForCount(Event::Status, CAP_EVENT_FINGER_UP, 1));
         // The 0 between finger down and finger up is the image. There is one such group, after
         // the second plug, so nothing was captured before the new start.
         EXPECT_EQ(recorder.codes(),
                   (std::vector<int>{CAP_EVENT_PLUG, CAP_EVENT_UNPLUG, CAP_EVENT_PLUG,
                                     CAP_EVENT_FINGER_DOWN, 0, CAP_EVENT_FINGER_UP}));
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"a lost abort: stopCapture's retry ends the acquisition", "standard",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder&) {
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         ASSERT_EQ(simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
         // Set once the acquisition is running, so that the failure hits the first abort
         // stopCapture sends.
         simulator->failNext(CERTIS_SIM_ABORT, 1, 0);
         EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
         // stopCapture may return only when the acquisition is over, so this asks without waiting.
         EXPECT_EQ(simulator->waitForAcquisition(0), 0);
         // One lost abort and one that works make two.
         EXPECT_GE(simulator->callCount(CERTIS_SIM_ABORT), 2u);
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"lost aborts: finalize aborts until the acquisition ends", "standard",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder&) {
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         ASSERT_EQ(simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
         // Five aborts are lost, so at least a sixth is needed to end the acquisition; a finalize
         // with a single retry would not get through.
         simulator->failNext(CERTIS_SIM_ABORT, 5, 0);
         EXPECT_EQ(plugin->finalize(), CAP_OK);
         EXPECT_GE(simulator->callCount(CERTIS_SIM_ABORT), 6u);
         EXPECT_EQ(simulator->waitForAcquisition(0), 0);
     }},
    {"thread start failing", "standard",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder& recorder) {
         // Fails one start only, which leaves the initialize further down able to get its thread.
         Thread::failNextStartsForTesting(1);
         EXPECT_EQ(plugin->initialize(&Recorder::plug), CAP_ERROR_THREAD);
         // Closed and unloaded, and idle again.
         EXPECT_EQ(simulator->callCount(CERTIS_SIM_CLOSE_DLL), 1u);
         // No probe was made, so the loop never ran.
         EXPECT_EQ(simulator->callCount(CERTIS_SIM_GET_HEATING), 0u);
         EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
         EXPECT_EQ(startCapture(plugin), CAP_ERROR_NOT_INITIALIZED);
         // The same object must work after the failure, not just report it.
         EXPECT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         EXPECT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_PLUG, 1));
         EXPECT_EQ(plugin->finalize(), CAP_OK);
     }},
    {"acquisition blocking long while finalize is called", "standard",
     [](CapturePlugin* plugin, Simulator* simulator, Recorder&) {
         // Longer than the bound checked below by 1000 ms, which allows for the time between the
         // start of the acquisition and the reading of the clock.
         simulator->blockNextAcquisition(1500);
         ASSERT_EQ(plugin->initialize(&Recorder::plug), CAP_OK);
         ASSERT_EQ(startCapture(plugin), CAP_OK);
         ASSERT_EQ(simulator->waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
         const double start = nowMs();
         EXPECT_EQ(plugin->finalize(), CAP_OK);
         // It cannot release the library under a running call, so it waits.
         EXPECT_GT(nowMs() - start, 500.0);
         EXPECT_EQ(simulator->callCount(CERTIS_SIM_CLOSE_DLL), 1u);
     }},
};

// Parameterized by the rows of the table, so each fault runs as a test of its own.
class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, AnswersTheRightCodesAndLeavesNothingBehind) {
    const Fault& fault = GetParam();
    // Declared outside the inner block so that it outlives the plugin, and can be asked for
    // violations after the plugin's last call.
    std::unique_ptr<Simulator> simulator;
    if (fault.variant != nullptr) {
        simulator.reset(new Simulator(fault.variant));
        ASSERT_TRUE(simulator->loaded());
    }
    // A thread made and joined first, so that helper threads the runtime
    // starts with the first one (ThreadSanitizer has one) are counted.
    std::thread([] {}).join();
    // Counted after the simulator is made and before the plugin exists, so a difference at the end
    // is down to the scenario.
    const long threads = settledThreadCount();
    {
        // Declared before the plugin and so destroyed after it: callbacks may still arrive while
        // the plugin shuts down.
        Recorder recorder;
        PluginHolder plugin(new CertisAdapter);
        fault.scenario(plugin.plugin, simulator.get(), recorder);
        // Idle again, and usable: a second initialize answers as the first did.
    }
    // Polled rather than read once, since a thread that has ended may be counted for a moment
    // longer.
    EXPECT_TRUE(waitUntil([&] { return osutil::threadCount() == threads; }))
        << osutil::threadCount() << " threads, " << threads << " before";
    if (simulator != nullptr) {
        EXPECT_EQ(simulator->violations(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Injected, Faults, ::testing::ValuesIn(faults),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs unique names. "close missing" becomes "close_missing", and
                             // "abort missing: finalize waits..." stops at the colon and gives
                             // "abort_missing".
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0' && *c != ':'; ++c)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

} // namespace
