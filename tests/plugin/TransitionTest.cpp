// The lifecycle's table of transitions: every row is taken by some call
// sequence here, and a transition that is not in the table ends the process
// with both states named, in every build.
#include "tests/plugin/AdapterFixture.h"
#include "thread/Thread.h"

#include <ctype.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace adapter_testing;
using State = CertisAdapter::State;

// Rows from the table, by their two states.
struct Row {
    State from, to;
};

// A call sequence on a new adapter, and the rows it must take.
struct Scenario {
    const char* name;
    std::vector<Row> rows;
    std::function<void(AdapterTest&, Simulator&)> run;
};

// Drives `raw` so that its loop is held inside the reader at `hold`.
void holdTheLoop(Simulator& simulator, CapturePlugin* raw, int hold) {
    ASSERT_EQ(raw->initialize(nullptr), CAP_OK);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_GET_HEATING) >= 1; }));
    simulator.holdNext(hold);
    if (hold == CERTIS_SIM_HOLD_AT_START) {
        ASSERT_EQ(raw->startCapture(id, nullptr, nullptr, 0), CAP_OK);
    }
    ASSERT_EQ(simulator.waitForHold(hold, scaledTimeoutMs(hangGuardMs)), 1);
}

// Lets a held loop go and waits until it has released the reader.
void letGo(Simulator& simulator, int hold) {
    if (hold == CERTIS_SIM_HOLD_AT_START)
        simulator.placeFinger(); // nobody aborts the acquisition any more
    simulator.releaseHold(hold);
    ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
}

// Waits until a stranded loop has ended and left the plugin idle: it can be
// initialized again.
void waitForIdle(CapturePlugin* raw) {
    ASSERT_TRUE(waitUntil([&] {
        if (raw->initialize(nullptr) != CAP_OK)
            return false;
        EXPECT_EQ(raw->finalize(), CAP_OK);
        return true;
    }));
}

CapturePlugin* startingVictim = nullptr;

const Scenario scenarios[] = {
    {"initialize and finalize",
     {{State::Idle, State::Starting},
      {State::Starting, State::Running},
      {State::Running, State::Stopping},
      {State::Stopping, State::Idle}},
     [](AdapterTest&, Simulator&) {
         CapturePlugin* raw = new CertisAdapter;
         ASSERT_EQ(raw->initialize(nullptr), CAP_OK);
         ASSERT_EQ(raw->finalize(), CAP_OK);
         raw->destroy(1);
     }},
    {"slot 0 while idle",
     {{State::Idle, State::Destroyed}},
     [](AdapterTest&, Simulator&) { (new CertisAdapter)->destroy(1); }},
    {"initialize whose thread cannot start",
     {{State::Idle, State::Starting}, {State::Starting, State::Idle}},
     [](AdapterTest&, Simulator&) {
         CapturePlugin* raw = new CertisAdapter;
         Thread::failNextStartsForTesting(1);
         ASSERT_EQ(raw->initialize(nullptr), CAP_ERROR_THREAD);
         raw->destroy(1);
     }},
    {"slot 0 that cannot wait while initialize loads the reader",
     {{State::Starting, State::StartingToDestroy}, {State::StartingToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator&) {
         startingVictim = new CertisAdapter;
         // As during registration, where nothing may wait.
         CertisAdapter::whileStartingForTesting([](CertisAdapter*) {
             CertisAdapter::whileStartingForTesting(nullptr);
             CertisAdapter::setRegistering(true);
             startingVictim->destroy(1);
             CertisAdapter::setRegistering(false);
         });
         // The object goes as this call ends; nothing of it is read after.
         startingVictim->initialize(nullptr);
     }},
    {"slot 0 on a host thread while running",
     {{State::Running, State::StoppingToDestroy}, {State::StoppingToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator&) {
         CapturePlugin* raw = new CertisAdapter;
         ASSERT_EQ(raw->initialize(nullptr), CAP_OK);
         raw->destroy(1);
     }},
    {"finalize during registration",
     {{State::Running, State::Ending}, {State::Ending, State::Idle}},
     [](AdapterTest&, Simulator& simulator) {
         CapturePlugin* raw = new CertisAdapter;
         ASSERT_EQ(raw->initialize(nullptr), CAP_OK);
         CertisAdapter::setRegistering(true);
         EXPECT_EQ(raw->finalize(), CAP_OK);
         CertisAdapter::setRegistering(false);
         // The loop ends itself, then releases the reader.
         ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
         raw->destroy(1);
     }},
    {"slot 0 from a callback",
     {{State::Running, State::EndingToDestroy}, {State::EndingToDestroy, State::Destroyed}},
     [](AdapterTest& test, Simulator& simulator) {
         static CapturePlugin* raw;
         raw = new CertisAdapter;
         static std::atomic<bool> destroyed;
         destroyed = false;
         struct Plug {
             static void CAP_CALLBACK event(const char*, int) {
                 if (!destroyed.exchange(true))
                     raw->destroy(1);
             }
         };
         (void)test;
         ASSERT_EQ(raw->initialize(&Plug::event), CAP_OK);
         ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
     }},
    {"slot 0 that cannot wait during a finalize",
     {{State::Stopping, State::StoppingToDestroy}, {State::StoppingToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator& simulator) {
         CapturePlugin* raw = new CertisAdapter;
         holdTheLoop(simulator, raw, CERTIS_SIM_HOLD_AT_START);
         std::thread finalizer([&] { EXPECT_EQ(raw->finalize(), CAP_OK); });
         // The finalize is stopping once its first abort is lost.
         ASSERT_TRUE(waitUntil([&] { return simulator.ignoredAborts() >= 1; }));
         CertisAdapter::setRegistering(true);
         raw->destroy(1);
         CertisAdapter::setRegistering(false);
         simulator.releaseHold(CERTIS_SIM_HOLD_AT_START);
         finalizer.join();
     }},
    {"slot 0 during registration, after a finalize there",
     {{State::Running, State::Ending},
      {State::Ending, State::EndingToDestroy},
      {State::EndingToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator& simulator) {
         CapturePlugin* raw = new CertisAdapter;
         ASSERT_EQ(raw->initialize(nullptr), CAP_OK);
         CertisAdapter::setRegistering(true);
         EXPECT_EQ(raw->finalize(), CAP_OK);
         raw->destroy(1);
         CertisAdapter::setRegistering(false);
         ASSERT_TRUE(waitUntil([&] { return simulator.callCount(CERTIS_SIM_CLOSE_DLL) == 1; }));
     }},
    {"finalize on a stuck reader, then slot 0",
     {{State::Stopping, State::Stranded},
      {State::Stranded, State::StrandedToDestroy},
      {State::StrandedToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator& simulator) {
         ScaledWaits scaled; // the bound, a twentieth of it
         CapturePlugin* raw = new CertisAdapter;
         holdTheLoop(simulator, raw, CERTIS_SIM_HOLD_PROBE);
         EXPECT_EQ(raw->finalize(), CAP_OK);
         raw->destroy(1);
         letGo(simulator, CERTIS_SIM_HOLD_PROBE);
     }},
    {"finalize on a stuck reader, which then lets go",
     {{State::Stopping, State::Stranded}, {State::Stranded, State::Idle}},
     [](AdapterTest&, Simulator& simulator) {
         ScaledWaits scaled; // the bound, a twentieth of it
         CapturePlugin* raw = new CertisAdapter;
         holdTheLoop(simulator, raw, CERTIS_SIM_HOLD_AT_START);
         EXPECT_EQ(raw->finalize(), CAP_OK);
         letGo(simulator, CERTIS_SIM_HOLD_AT_START);
         waitForIdle(raw);
         raw->destroy(1);
     }},
    {"slot 0 on a stuck reader",
     {{State::StoppingToDestroy, State::StrandedToDestroy},
      {State::StrandedToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator& simulator) {
         ScaledWaits scaled; // the bound, a twentieth of it
         CapturePlugin* raw = new CertisAdapter;
         holdTheLoop(simulator, raw, CERTIS_SIM_HOLD_PROBE);
         raw->destroy(1);
         letGo(simulator, CERTIS_SIM_HOLD_PROBE);
     }},
    {"a call that waits for a loop ending itself on a stuck reader",
     {{State::Ending, State::Stranded}, {State::Stranded, State::Idle}},
     [](AdapterTest&, Simulator& simulator) {
         ScaledWaits scaled; // the bound, a twentieth of it
         CapturePlugin* raw = new CertisAdapter;
         holdTheLoop(simulator, raw, CERTIS_SIM_HOLD_PROBE);
         CertisAdapter::setRegistering(true);
         EXPECT_EQ(raw->finalize(), CAP_OK);
         CertisAdapter::setRegistering(false);
         // It waits for the loop's end, then gives up on the reader.
         EXPECT_EQ(raw->initialize(nullptr), CAP_ERROR_LIBRARY);
         letGo(simulator, CERTIS_SIM_HOLD_PROBE);
         waitForIdle(raw);
         raw->destroy(1);
     }},
    {"a call that waits while slot 0 ends a loop ending itself on a stuck reader",
     {{State::EndingToDestroy, State::StrandedToDestroy},
      {State::StrandedToDestroy, State::Destroyed}},
     [](AdapterTest&, Simulator& simulator) {
         CapturePlugin* raw = new CertisAdapter;
         holdTheLoop(simulator, raw, CERTIS_SIM_HOLD_PROBE);
         CertisAdapter::setRegistering(true);
         EXPECT_EQ(raw->finalize(), CAP_OK);
         CertisAdapter::setRegistering(false);
         // A finalize on a host thread waits for the loop's end, and meets a
         // slot 0 that cannot wait (as during registration); only then does
         // the bound run short, so that the waiter gives up after it.
         std::atomic<int> answer{1};
         std::thread waiter([&] { answer = raw->finalize(); });
         CertisAdapter* adapter = static_cast<CertisAdapter*>(raw);
         EXPECT_TRUE(waitUntil([&] { return adapter->waitingCallsForTesting() == 1; }));
         CertisAdapter::setRegistering(true);
         raw->destroy(1);
         CertisAdapter::setRegistering(false);
         ScaledWaits scaled;
         EXPECT_TRUE(waitUntil([&] { return answer != 1; })) << "the waiter waited for the reader";
         letGo(simulator, CERTIS_SIM_HOLD_PROBE); // and the loop frees the object
         waiter.join();
         EXPECT_EQ(answer, CAP_ERROR_NOT_INITIALIZED);
     }},
};

class Transitions : public AdapterTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Transitions, EveryRowIsTaken) {
    const Scenario& scenario = scenarios[GetParam()];
    std::vector<unsigned long> before;
    for (const Row& row : scenario.rows) {
        ASSERT_NE(Lifecycle::rowOf(row.from, row.to), Lifecycle::transitionCount)
            << Lifecycle::nameOf(row.from) << " -> " << Lifecycle::nameOf(row.to)
            << " is not in the table";
        before.push_back(CertisAdapter::transitionsTakenForTesting(row.from, row.to));
    }
    scenario.run(*this, simulator);
    // The capture thread may take the last rows just after the calls.
    for (size_t i = 0; i < scenario.rows.size(); ++i) {
        const Row& row = scenario.rows[i];
        EXPECT_TRUE(waitUntil([&] {
            return CertisAdapter::transitionsTakenForTesting(row.from, row.to) > before[i];
        })) << Lifecycle::nameOf(row.from)
            << " -> " << Lifecycle::nameOf(row.to) << " was not taken";
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Transitions,
                         ::testing::Range<size_t>(0, sizeof scenarios / sizeof scenarios[0]),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char* c = scenarios[info.param].name; *c != '\0'; ++c)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// A row of the table that no scenario above takes fails here.
TEST(TransitionTable, EveryRowHasAScenario) {
    for (size_t row = 0; row < Lifecycle::transitionCount; ++row) {
        const Lifecycle::Transition& transition = Lifecycle::transitions[row];
        bool covered = false;
        for (const Scenario& scenario : scenarios)
            for (const Row& taken : scenario.rows)
                covered = covered || (taken.from == transition.from && taken.to == transition.to);
        EXPECT_TRUE(covered) << Lifecycle::nameOf(transition.from) << " -> "
                             << Lifecycle::nameOf(transition.to) << " has no scenario";
    }
}

// In every build, a transition the table lacks ends the process and names
// both states.
TEST(TransitionTableDeathTest, AnIllegalTransitionEndsTheProcess) {
    EXPECT_DEATH(Lifecycle::checkTransition(State::Idle, State::Running),
                 "a transition missing from the table: Idle -> Running");
    EXPECT_DEATH(Lifecycle::checkTransition(State::Stranded, State::Running),
                 "a transition missing from the table: Stranded -> Running");
}

} // namespace
