// CertisAdapter against the simulated reader: the contract's codes in every
// state, and the lifecycle from initialize to slot 0.
#include "tests/plugin/AdapterFixture.h"

#include <functional>
#include <utility>
#include <vector>

namespace {

using namespace adapter_testing;

// --- The contract's codes ------------------------------------------------------

using SlotCall = std::function<int(CapturePlugin*)>;

// Each entry pairs a slot number with a call to the matching reserved method. The number only
// labels a failure, so nothing but the table itself keeps the two in step. The arguments are
// arbitrary, as the answer must not depend on them.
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

// Takes no account of the plugin's state, so a caller can run it idle, watching or capturing and
// expect the same answers.
void expectTrivialSlots(CapturePlugin* plugin) {
    EXPECT_STREQ(plugin->shortName(), "Cert");
    for (const auto& slot : unsupportedSlots())
        EXPECT_EQ(slot.second(plugin), CAP_ERROR_NOT_SUPPORTED) << "slot " << slot.first;
}

void expectIdsRefused(CapturePlugin* plugin) {
    // Near misses of "Certis": no string, an empty one, wrong case, a trailing space, one letter
    // short, one letter long, and the name shortName() returns. A comparison by prefix or without
    // regard to case would let some of them through.
    const char* const wrongIds[] = {nullptr, "", "certis", "Certis ", "Certi", "CertisX", "Cert"};
    for (const char* wrong : wrongIds) {
        SCOPED_TRACE(wrong != nullptr ? wrong : "(null)");
        // The callbacks are real ones, so the id alone is the reason for the refusal. The id has
        // to be checked before the state: otherwise an idle plugin would answer
        // CAP_ERROR_NOT_INITIALIZED here and a capturing one CAP_ERROR_ALREADY_CAPTURING.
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
    // An ASSERT, because the next block would test the wrong state if this step failed.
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

// Walks one plugin from idle to initialized, capturing, initialized and idle again, trying at each
// stage the calls that do not belong there. Every line depends on the state left by those before
// it.
TEST_F(AdapterTest, LifecycleCodesComeInTheirOrder) {
    EXPECT_EQ(startCapture(), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(initialize(), CAP_OK);
    EXPECT_EQ(plugin->initialize(&otherPlug), CAP_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
    EXPECT_EQ(startCapture(), CAP_OK);
    // The null callbacks are not what is refused: a start with null callbacks is valid when no
    // capture is active.
    EXPECT_EQ(plugin->startCapture(id, nullptr, nullptr, 0), CAP_ERROR_ALREADY_CAPTURING);
    EXPECT_EQ(plugin->stopCapture(id), CAP_OK);
    EXPECT_EQ(plugin->stopCapture(id), CAP_ERROR_NOT_CAPTURING);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
    // After finalize the answer is the same as before the first initialize.
    EXPECT_EQ(startCapture(), CAP_ERROR_NOT_INITIALIZED);
}

// A refused initialize or startCapture must have no side effect. Each is given other callbacks
// than the accepted call, and later events show which set is in use.
TEST_F(AdapterTest, RefusedCallsKeepTheFirstCallbacks) {
    otherPlugEvents = 0;
    ASSERT_EQ(initialize(), CAP_OK);
    // The plug event is taken before the second initialize, which leaves the unplug below to show
    // where plug events go.
    waitForPlug();
    EXPECT_EQ(plugin->initialize(&otherPlug), CAP_ERROR_ALREADY_INITIALIZED);
    ASSERT_EQ(startCapture(), CAP_OK);
    // Had these nulls replaced the recorder's callbacks, no image would arrive and the wait below
    // would fail.
    EXPECT_EQ(plugin->startCapture(id, nullptr, nullptr, 0), CAP_ERROR_ALREADY_CAPTURING);
    simulator.placeFinger();
    EXPECT_TRUE(recorder.waitForCount(Event::Image, -1, 1));
    simulator.setPlugged(0);
    EXPECT_TRUE(recorder.waitForCount(Event::Plug, CAP_EVENT_UNPLUG, 1));
    EXPECT_EQ(otherPlugEvents, 0);
}

// --- The lifecycle -------------------------------------------------------------

TEST_F(AdapterTest, InitializeFinalizeInitializeStartsAfresh) {
    // The same plugin and recorder serve all three rounds and counts add up: round 2 waits for the
    // second plug event and the second image, and expects the second close.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(initialize(), CAP_OK);
        waitForPlug(round);
        ASSERT_EQ(startCapture(), CAP_OK);
        simulator.placeFinger();
        ASSERT_TRUE(recorder.waitForCount(Event::Image, -1, round));
        // There is no stopCapture before this, so finalize has to end the active capture itself.
        ASSERT_EQ(plugin->finalize(), CAP_OK);
        EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), static_cast<uint32_t>(round));
    }
}

TEST_F(AdapterTest, FinalizeDuringACaptureAbortsTheAcquisition) {
    // Taken before initialize, so that the capture thread is not part of the baseline.
    const long threads = settledThreadCount();
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    // Without this wait finalize could come before the acquisition starts, and there would be
    // nothing to abort.
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    // A lower bound, since finalize may repeat the abort until the acquisition ends.
    EXPECT_GE(simulator.callCount(CERTIS_SIM_ABORT), 1u);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
    EXPECT_EQ(recorder.count(Event::Image), 0u);
    // finalize sends no unplug event.
    EXPECT_EQ(recorder.codes(), (std::vector<int>{CAP_EVENT_PLUG}));
    // No acquisition starts again: the capture thread is gone.
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
    if (threads >= 0) {
        EXPECT_EQ(settledThreadCount(), threads);
    }
}

TEST_F(AdapterTest, FinalizeEndsTheIdlePauseAtOnce) {
    // With no reader and no capture the loop has nothing to do but probe and pause.
    simulator.setPlugged(0);
    ASSERT_EQ(initialize(), CAP_OK);
    // The loop pauses after its first probe.
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) >= 1; }));
    const double start = nowMs();
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    // Half the pause tells the two cases apart: a finalize that slept out a pause only just begun
    // would take nearly all of it.
    EXPECT_LT(nowMs() - start, 0.5 * CAP_IDLE_PAUSE_MS);
}

TEST_F(AdapterTest, FinalizeWaitsOutAnAcquisitionThatIgnoresAborts) {
    ASSERT_EQ(initialize(), CAP_OK);
    waitForPlug();
    // Set before the capture starts, because the capture thread may acquire as soon as
    // startCapture is called.
    simulator.blockNextAcquisition(300);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    EXPECT_EQ(plugin->finalize(), CAP_OK);
    // With a timeout of 0 this only asks whether an acquisition is running now. None may be once
    // finalize has returned.
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
}

TEST_F(AdapterTest, DestroyingAnInitializedPluginStopsAndUnloads) {
    ASSERT_EQ(initialize(), CAP_OK);
    ASSERT_EQ(startCapture(), CAP_OK);
    ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
    // The fixture gives up the object first, as destroy ends it and it must not be ended twice.
    CapturePlugin* raw = plugin.release();
    // The returned address is only compared; the object must not be used after this call.
    EXPECT_EQ(raw->destroy(1), static_cast<void*>(raw));
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
    EXPECT_EQ(simulator.waitForAcquisition(0), 0);
}

TEST_F(AdapterTest, DestroyingAnIdlePluginCallsNothing) {
    plugin.release()->destroy(1);
    // Goes through the whole function range, so a call into the reader library from the
    // constructor or from slot 0 would show up whichever it is.
    for (int function = 0; function < CERTIS_SIM_FUNCTION_COUNT; ++function)
        EXPECT_EQ(simulator.callCount(function), 0u);
}

} // namespace
