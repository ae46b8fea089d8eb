// The simulated reader: what the plugin and the tests rely on it to do.
#include "library/CertisApi.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string.h>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

class SimulatorTest : public ::testing::Test {
  protected:
    Simulator simulator;
    CertisGetHeatingFunction getHeating = nullptr;
    CertisGetFingerprintFunction getFingerprint = nullptr;
    CertisAbortFunction abortAcquisition = nullptr;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(CERTIS_IMAGE_BYTES);

    void SetUp() override {
        ASSERT_TRUE(simulator.loaded());
        getHeating = reinterpret_cast<CertisGetHeatingFunction>(
            platform::resolveSymbol(simulator.handle(), CERTIS_GET_HEATING_NAME));
        getFingerprint = reinterpret_cast<CertisGetFingerprintFunction>(
            platform::resolveSymbol(simulator.handle(), CERTIS_GET_FINGERPRINT_NAME));
        abortAcquisition = reinterpret_cast<CertisAbortFunction>(
            platform::resolveSymbol(simulator.handle(), CERTIS_ABORT_NAME));
        ASSERT_TRUE(getHeating && getFingerprint && abortAcquisition);
    }

    int32_t probe() {
        int32_t heating = 0;
        return getHeating(&heating);
    }

    int32_t acquire() {
        int32_t size = CERTIS_IMAGE_BYTES;
        return getFingerprint(buffer.data(), &size, 0, 0, 0, 0, 0);
    }

    // Runs one acquisition on another thread once an acquisition waits,
    // `whileWaiting` acts; returns the acquisition's result.
    int32_t acquireWhile(const std::function<void()>& whileWaiting) {
        std::atomic<int32_t> result{0};
        std::thread acquisition([&] { result = acquire(); });
        EXPECT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
        whileWaiting();
        acquisition.join();
        return result;
    }
};

TEST_F(SimulatorTest, PresenceProbeFollowsThePlug) {
    EXPECT_EQ(probe(), CERTIS_OK);
    simulator.setPresentCode(CERTIS_OK_WARM);
    EXPECT_EQ(probe(), CERTIS_OK_WARM);
    simulator.setPlugged(0);
    EXPECT_EQ(probe(), CERTIS_SIM_NOT_PRESENT);
    const double start = nowMs();
    simulator.plugAfter(300);
    EXPECT_EQ(probe(), CERTIS_SIM_NOT_PRESENT);
    EXPECT_TRUE(waitUntil([&] { return probe() == CERTIS_OK_WARM; }));
    EXPECT_GE(nowMs() - start, 0.9 * 300);
}

TEST_F(SimulatorTest, AcquisitionChecksItsArguments) {
    struct Case {
        const char* name;
        bool nullBuffer;
        bool nullSize;
        int32_t size;
        int32_t extra;
    };
    const Case cases[] = {{"null buffer", true, false, CERTIS_IMAGE_BYTES, 0},
                          {"null size", false, true, CERTIS_IMAGE_BYTES, 0},
                          {"short size", false, false, CERTIS_IMAGE_BYTES - 1, 0},
                          {"extra value", false, false, CERTIS_IMAGE_BYTES, 1}};
    uint32_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t size = c.size;
        EXPECT_EQ(getFingerprint(c.nullBuffer ? nullptr : buffer.data(),
                                 c.nullSize ? nullptr : &size, 0, 0, c.extra, 0, 0),
                  CERTIS_SIM_BAD_ARGUMENT);
        EXPECT_EQ(simulator.violations(), ++expected);
    }
}

TEST_F(SimulatorTest, FingerAlreadyOnTheReaderIsTakenAtOnce) {
    simulator.placeFinger();
    EXPECT_EQ(acquire(), CERTIS_OK);
    EXPECT_EQ(simulator.violations(), 0u);
}

TEST_F(SimulatorTest, WaitingAcquisitionEndsForEachCause) {
    struct Case {
        const char* name;
        std::function<void()> cause;
        int32_t expected;
    };
    const Case cases[] = {
        {"finger", [this] { simulator.placeFinger(); }, CERTIS_OK},
        {"delayed finger", [this] { simulator.placeFingerAfter(20); }, CERTIS_OK},
        {"unplug", [this] { simulator.setPlugged(0); }, CERTIS_SIM_NOT_PRESENT},
        {"abort", [this] { EXPECT_EQ(abortAcquisition(), CERTIS_OK); }, CERTIS_SIM_ABORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        EXPECT_EQ(acquireWhile(c.cause), c.expected);
    }
}

TEST_F(SimulatorTest, AbortWithNoAcquisitionWaitingIsIgnored) {
    EXPECT_EQ(abortAcquisition(), CERTIS_SIM_NOT_PENDING);
    EXPECT_EQ(simulator.ignoredAborts(), 1u);
    // It does not carry over to the next acquisition.
    simulator.placeFingerAfter(30);
    EXPECT_EQ(acquire(), CERTIS_OK);
}

TEST_F(SimulatorTest, HeldAcquisitionIgnoresAbortsUntilReleased) {
    struct Case {
        const char* name;
        int where;
        int32_t expected; // after an abort while held, then the release
    };
    const Case cases[] = {
        // The abort came before the acquisition waited: lost, so a finger
        // ends it.
        {"held at the start", CERTIS_SIM_HOLD_AT_START, CERTIS_OK},
        // The finger was taken already: the abort comes too late.
        {"held at the end", CERTIS_SIM_HOLD_AT_END, CERTIS_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator.reset();
        simulator.holdNext(c.where);
        if (c.where == CERTIS_SIM_HOLD_AT_END)
            simulator.placeFinger();
        std::atomic<int32_t> result{0};
        std::thread acquisition([&] { result = acquire(); });
        ASSERT_EQ(simulator.waitForHold(c.where, scaledTimeoutMs(hangGuardMs)), 1);
        EXPECT_EQ(abortAcquisition(), CERTIS_SIM_NOT_PENDING);
        // Counted as it returns, not as it takes the finger.
        EXPECT_EQ(simulator.imagesReturned(), 0u);
        simulator.releaseHold(c.where);
        if (c.where == CERTIS_SIM_HOLD_AT_START) {
            ASSERT_EQ(simulator.waitForAcquisition(scaledTimeoutMs(hangGuardMs)), 1);
            simulator.placeFinger();
        }
        acquisition.join();
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(simulator.imagesReturned(), 1u);
        EXPECT_EQ(simulator.waitForHold(c.where, 0), 0);
    }
}

// A held abort is a slow one: it has acted, but returns only when released,
// and holds nothing else meanwhile.
TEST_F(SimulatorTest, HeldAbortActsButReturnsWhenReleased) {
    std::atomic<int32_t> aborted{0};
    const int32_t result = acquireWhile([&] {
        simulator.holdNext(CERTIS_SIM_HOLD_ABORT);
        std::thread abortCall([&] { aborted = abortAcquisition(); });
        ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_ABORT, scaledTimeoutMs(hangGuardMs)), 1);
        EXPECT_EQ(probe(), CERTIS_OK) << "other calls go on";
        EXPECT_EQ(aborted, 0) << "returned while held";
        simulator.releaseHold(CERTIS_SIM_HOLD_ABORT);
        abortCall.join();
    });
    EXPECT_EQ(aborted, CERTIS_OK);
    EXPECT_EQ(result, CERTIS_SIM_ABORTED);
    EXPECT_EQ(simulator.imagesReturned(), 0u);
}

// A held probe is one that never returns until released, while every other
// call goes on.
TEST_F(SimulatorTest, HeldProbeAnswersOnlyWhenReleased) {
    simulator.holdNext(CERTIS_SIM_HOLD_PROBE);
    std::atomic<int32_t> answered{0};
    std::thread probeCall([&] { answered = probe(); });
    ASSERT_EQ(simulator.waitForHold(CERTIS_SIM_HOLD_PROBE, scaledTimeoutMs(hangGuardMs)), 1);
    EXPECT_EQ(abortAcquisition(), CERTIS_SIM_NOT_PENDING) << "other calls go on";
    EXPECT_EQ(answered, 0) << "answered while held";
    simulator.releaseHold(CERTIS_SIM_HOLD_PROBE);
    probeCall.join();
    EXPECT_EQ(answered, CERTIS_OK);
    EXPECT_EQ(probe(), CERTIS_OK) << "only the next probe is held";
}

TEST_F(SimulatorTest, SuccessfulAcquisitionReportsItsSize) {
    int32_t size = CERTIS_IMAGE_BYTES;
    simulator.reportSizeNext(1, 1000);
    simulator.placeFinger();
    EXPECT_EQ(getFingerprint(buffer.data(), &size, 0, 0, 0, 0, 0), CERTIS_OK);
    EXPECT_EQ(size, 1000);
    size = CERTIS_IMAGE_BYTES;
    simulator.placeFinger();
    EXPECT_EQ(getFingerprint(buffer.data(), &size, 0, 0, 0, 0, 0), CERTIS_OK);
    EXPECT_EQ(size, CERTIS_IMAGE_BYTES);
}

TEST_F(SimulatorTest, InjectedFailuresTakeTheNextCallsOnly) {
    simulator.failNext(CERTIS_SIM_GET_HEATING, 2, 0x42);
    EXPECT_EQ(probe(), 0x42);
    EXPECT_EQ(probe(), 0x42);
    EXPECT_EQ(probe(), CERTIS_OK);

    simulator.failNext(CERTIS_SIM_GET_FINGERPRINT, 1, 0);
    simulator.placeFinger();
    EXPECT_EQ(acquire(), CERTIS_SIM_FAILED);
    EXPECT_EQ(acquire(), CERTIS_OK); // the finger is still there

    // A failed abort is a lost one: the acquisition goes on.
    simulator.failNext(CERTIS_SIM_ABORT, 1, 0);
    EXPECT_EQ(acquireWhile([this] {
                  EXPECT_EQ(abortAcquisition(), CERTIS_SIM_FAILED);
                  EXPECT_EQ(simulator.waitForAcquisition(0), 1);
                  abortAcquisition();
              }),
              CERTIS_SIM_ABORTED);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_ABORT), 2u);
}

TEST_F(SimulatorTest, BlockedAcquisitionIgnoresAbortsAndTimesOut) {
    simulator.blockNextAcquisition(100);
    EXPECT_EQ(acquireWhile([this] {
                  abortAcquisition();
                  simulator.placeFinger();
              }),
              CERTIS_SIM_TIMED_OUT);
    EXPECT_EQ(acquire(), CERTIS_OK); // the finger waited
}

TEST_F(SimulatorTest, PeriodicAndInstantFingersKeepComing) {
    simulator.placeFingerEvery(10);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(acquire(), CERTIS_OK);
    simulator.placeFingerEvery(0);
    simulator.setInstant(1);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(acquire(), CERTIS_OK);
}

TEST_F(SimulatorTest, StateSurvivesWhileSomeoneHoldsTheModule) {
    simulator.setPlugged(0);
    {
        LoadedModule second(artefactPath("standins/reader/standard/CertisExports.dll"));
        ASSERT_EQ(second.handle(), simulator.handle());
    }
    EXPECT_EQ(probe(), CERTIS_SIM_NOT_PRESENT);
    simulator.reset();
    EXPECT_EQ(probe(), CERTIS_OK);
}

// --- The images ----------------------------------------------------------------

double meanOf(const std::vector<unsigned char>& image, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            sum += image[y * CERTIS_IMAGE_WIDTH + x];
    return sum / ((x1 - x0) * (y1 - y0));
}

TEST_F(SimulatorTest, ImagesLookLikeFingerprints) {
    simulator.placeFinger();
    ASSERT_EQ(acquire(), CERTIS_OK);
    // Light background in the corners, darker contact area in the middle.
    EXPECT_GT(meanOf(buffer, 0, 0, 20, 20), 200.0);
    EXPECT_GT(meanOf(buffer, CERTIS_IMAGE_WIDTH - 20, CERTIS_IMAGE_HEIGHT - 20, CERTIS_IMAGE_WIDTH,
                     CERTIS_IMAGE_HEIGHT),
              200.0);
    EXPECT_LT(meanOf(buffer, 110, 170, 190, 260), 170.0);
    // Ridges about 9 px apart: a line down through the lower part of the
    // finger, where ridges run across, crosses the mean twice per period.
    const int x = CERTIS_IMAGE_WIDTH / 2, y0 = 250, y1 = 370;
    const double middle = meanOf(buffer, x, y0, x + 1, y1);
    int crossings = 0;
    for (int y = y0 + 1; y < y1; ++y) {
        const bool above = buffer[y * CERTIS_IMAGE_WIDTH + x] > middle;
        const bool wasAbove = buffer[(y - 1) * CERTIS_IMAGE_WIDTH + x] > middle;
        crossings += above != wasAbove ? 1 : 0;
    }
    const double period = 2.0 * (y1 - y0) / crossings;
    EXPECT_GT(period, 6.0);
    EXPECT_LT(period, 13.0);
}

TEST_F(SimulatorTest, ImagesAreDeterministicAndEachPlacementDiffers) {
    std::vector<std::vector<unsigned char>> first;
    for (int round = 0; round < 2; ++round) {
        simulator.setSeed(7);
        for (int i = 0; i < 2; ++i) {
            simulator.placeFinger();
            ASSERT_EQ(acquire(), CERTIS_OK);
            if (round == 0)
                first.push_back(buffer);
            else
                EXPECT_EQ(buffer, first[i]);
        }
    }
    EXPECT_NE(first[0], first[1]);
    simulator.setSeed(8);
    simulator.placeFinger();
    ASSERT_EQ(acquire(), CERTIS_OK);
    EXPECT_NE(buffer, first[0]);
}

// A behaviour is what the one simulated reader does by itself, set at run
// time; a name it does not know changes nothing. Every behaviour of the list
// has its own visible effect here: one added without a case fails.
TEST_F(SimulatorTest, BehavioursAreSetAtRunTime) {
    ASSERT_NE(simulator.setBehaviour, nullptr);
    EXPECT_EQ(simulator.setBehaviour("no-such-behaviour"), 0);
    EXPECT_EQ(probe(), CERTIS_OK);

    // An acquisition on another thread: whether it returned by itself, with
    // no control call, and with what.
    auto acquiresByItself = [&](int32_t& result) {
        std::atomic<bool> done{false};
        std::atomic<int32_t> code{0};
        std::thread acquisition([&] {
            code = acquire();
            done = true;
        });
        const bool returned = waitUntil([&] { return done.load(); });
        if (!returned)
            simulator.setPlugged(0); // ends the acquisition
        acquisition.join();
        result = code;
        return returned;
    };
    struct Effect {
        const char* name;
        std::function<void()> check;
    };
    const Effect effects[] = {
        {"offers-fingers",
         [&] {
             // It offers a finger by itself.
             EXPECT_EQ(probe(), CERTIS_OK);
             int32_t result = 0;
             EXPECT_TRUE(acquiresByItself(result));
             EXPECT_EQ(result, CERTIS_OK);
         }},
        {"unplugged",
         [&] {
             EXPECT_EQ(probe(), CERTIS_SIM_NOT_PRESENT);
             EXPECT_EQ(acquire(), CERTIS_SIM_NOT_PRESENT);
         }},
    };
    for (const CertisSimBehaviour& behaviour : certisSimBehaviours) {
        SCOPED_TRACE(behaviour.name);
        const Effect* effect = nullptr;
        for (const Effect& candidate : effects)
            if (strcmp(candidate.name, behaviour.name) == 0)
                effect = &candidate;
        ASSERT_NE(effect, nullptr) << "a behaviour that no case checks";
        simulator.reset();
        ASSERT_EQ(simulator.setBehaviour(behaviour.name), 1);
        effect->check();
    }

    // A reset forgets it.
    simulator.reset();
    EXPECT_EQ(simulator.setBehaviour("unplugged"), 1);
    simulator.reset();
    EXPECT_EQ(probe(), CERTIS_OK);
}

// A simulated reader installed where a real one would be, which no control
// call reaches, takes its behaviour from the environment as it loads. Each
// case runs in a process of its own, which has not loaded it yet.
TEST(SimulatorEnvironment, GivesTheBehaviourAsTheModuleLoads) {
    ASSERT_TRUE(osutil::setEnvironment("CERTIS_SIM_BEHAVIOUR", "unplugged"));
    LoadedModule module(artefactPath("standins/reader/standard/CertisExports.dll"));
    const auto getHeating = module.symbol<CertisGetHeatingFunction>(CERTIS_GET_HEATING_NAME);
    ASSERT_NE(getHeating, nullptr);
    int32_t heating = 0;
    EXPECT_EQ(getHeating(&heating), CERTIS_SIM_NOT_PRESENT);
}

} // namespace
