// Several host threads call every slot at random while the callbacks re-enter
// the plugin and the simulated reader plugs, unplugs, fails and takes fingers
// at random. Bounded in time (CERTIS_STRESS_SECONDS, 3 by default), with a
// watchdog that fails the run on a deadlock.
#include "library/CertisApi.h"
#include "platform/Time.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

const char* const id = "Certis";

CapturePlugin* plugin = nullptr;
std::atomic<long> progress{0};
std::atomic<long> badCodes{0};
std::atomic<long> badBrackets{0};
std::atomic<long> imagesSeen{0};
// The capture thread's place within one image's three calls: 0 outside, 1
// after finger-down, 2 after the image.
std::atomic<int> bracket{0};

thread_local std::minstd_rand callbackRandom(12345);

void expectCode(int code, std::initializer_list<int> allowed, const char* what) {
    for (int a : allowed)
        if (code == a)
            return;
    ++badCodes;
    fprintf(stderr, "unexpected %d from %s\n", code, what);
}

void CAP_CALLBACK onPlug(const char*, int event) {
    if (bracket.load() != 0)
        ++badBrackets;
    switch (callbackRandom() % 4) {
    case 0:
        expectCode(plugin->finalize(), {CAP_ERROR_CAPTURE_THREAD, CAP_ERROR_NOT_INITIALIZED},
                   "finalize in plug callback");
        break;
    case 1:
        expectCode(plugin->startCapture(id, nullptr, nullptr, 0),
                   {CAP_OK, CAP_ERROR_ALREADY_CAPTURING, CAP_ERROR_NOT_INITIALIZED},
                   "startCapture in plug callback");
        break;
    default:
        break;
    }
    (void)event;
}

void CAP_CALLBACK onStatus(const char*, int event) {
    const int state = bracket.load();
    if (event == CAP_EVENT_FINGER_DOWN) {
        if (state != 0)
            ++badBrackets;
        bracket = 1;
    } else {
        if (state != 2)
            ++badBrackets;
        bracket = 0;
        if (callbackRandom() % 3 == 0)
            expectCode(plugin->stopCapture(id),
                       {CAP_OK, CAP_ERROR_NOT_CAPTURING, CAP_ERROR_NOT_INITIALIZED},
                       "stopCapture in status callback");
    }
}

void CAP_CALLBACK onImage(const char*, int width, int height, const unsigned char* image, int,
                          int) {
    if (bracket.load() != 1 || width != CAP_IMAGE_WIDTH || height != CAP_IMAGE_HEIGHT ||
        image != CertisAdapter::imageBufferAddress())
        ++badBrackets;
    bracket = 2;
    ++imagesSeen;
    if (callbackRandom() % 5 == 0)
        expectCode(plugin->finalize(), {CAP_ERROR_CAPTURE_THREAD, CAP_ERROR_NOT_INITIALIZED},
                   "finalize in image callback");
}

void hostThread(unsigned seed, const std::atomic<bool>& stop) {
    std::minstd_rand random(seed);
    while (!stop.load()) {
        switch (random() % 9) {
        case 0:
            expectCode(plugin->initialize(&onPlug), {CAP_OK, CAP_ERROR_ALREADY_INITIALIZED},
                       "initialize");
            break;
        case 1:
            expectCode(plugin->finalize(), {CAP_OK, CAP_ERROR_NOT_INITIALIZED}, "finalize");
            break;
        case 2:
        case 3:
            expectCode(plugin->startCapture(id, &onStatus, &onImage, 0),
                       {CAP_OK, CAP_ERROR_ALREADY_CAPTURING, CAP_ERROR_NOT_INITIALIZED},
                       "startCapture");
            break;
        case 4:
            expectCode(plugin->stopCapture(id),
                       {CAP_OK, CAP_ERROR_NOT_CAPTURING, CAP_ERROR_NOT_INITIALIZED}, "stopCapture");
            break;
        case 5:
            expectCode(plugin->startCapture("certis", &onStatus, &onImage, 0),
                       {CAP_ERROR_INVALID_ID}, "startCapture, wrong id");
            expectCode(plugin->stopCapture(nullptr), {CAP_ERROR_INVALID_ID},
                       "stopCapture, null id");
            break;
        case 6:
            expectCode(plugin->reserved13(1, 2), {CAP_ERROR_NOT_SUPPORTED}, "slot 13");
            expectCode(plugin->reserved20(1, 2, 3), {CAP_ERROR_NOT_SUPPORTED}, "slot 20");
            break;
        case 7:
            if (plugin->shortName()[0] != 'C')
                ++badCodes;
            break;
        default:
            platform::sleepMs(random() % 3);
        }
        ++progress;
    }
}

void readerChaos(Simulator& simulator, const std::atomic<bool>& stop) {
    std::minstd_rand random(99);
    while (!stop.load()) {
        switch (random() % 10) {
        case 0:
            simulator.setPlugged(0);
            break;
        case 1:
        case 2:
            simulator.setPlugged(1);
            break;
        case 3:
            simulator.failNext(static_cast<int>(random() % CERTIS_SIM_FUNCTION_COUNT), random() % 3,
                               0);
            break;
        default:
            simulator.placeFinger();
        }
        platform::sleepMs(random() % 4);
    }
}

int stressSeconds() {
    const char* text = getenv("CERTIS_STRESS_SECONDS");
    const int seconds = text != nullptr ? atoi(text) : 0;
    return seconds > 0 ? seconds : 3;
}

TEST(Stress, RandomCallsFromHostsCallbacksAndReaderStayConsistent) {
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    plugin = new CertisAdapter;
    std::atomic<bool> stop{false}, finished{false};

    // Fails the run if no host call completes for a long time.
    std::thread watchdog([&] {
        long last = -1;
        int stalled = 0;
        while (!finished.load()) {
            platform::sleepMs(100);
            const long now = progress.load();
            stalled = now == last ? stalled + 1 : 0;
            last = now;
            if (stalled > 300) {
                fprintf(stderr, "watchdog: no progress for 30 s, deadlock\n");
                fflush(stderr);
                abort();
            }
        }
    });

    std::thread reader(readerChaos, std::ref(simulator), std::cref(stop));
    std::vector<std::thread> hosts;
    for (unsigned i = 0; i < 4; ++i)
        hosts.emplace_back(hostThread, 1000 + i, std::cref(stop));

    platform::sleepMs(static_cast<uint32_t>(stressSeconds()) * 1000);
    stop = true;
    for (std::thread& host : hosts)
        host.join();
    reader.join();
    expectCode(plugin->finalize(), {CAP_OK, CAP_ERROR_NOT_INITIALIZED}, "last finalize");
    ++progress;
    plugin->destroy(1);
    plugin = nullptr;
    finished = true;
    watchdog.join();

    EXPECT_EQ(badCodes.load(), 0);
    EXPECT_EQ(badBrackets.load(), 0);
    EXPECT_EQ(simulator.violations(), 0u);
    EXPECT_GT(progress.load(), 100);
    printf("host calls %ld, images %ld\n", progress.load(), imagesSeen.load());
}

// Quick start/stop pairs from one host thread while images flow as fast as
// the reader gives them. The simulated reader ignores an abort that comes
// before its acquisition waits, so many stops land on that moment.
//
// The pairs take turns between two sets of callbacks, so that what reaches a
// set is known to be of its own captures. A bracket that had begun when
// stopCapture answered may still come whole afterwards; one that begins after
// the answer may not. The host cannot see when a bracket began, but it can
// see which image it carries: one whose acquisition returned after the answer
// (the reader counts them) began after it. Every bracket that begins must
// also come whole: 11, the image, then 10.
struct PairCallbacks {
    std::atomic<bool> answered{true};        // a stop of this set's capture answered
    std::atomic<uint32_t> imagesAtAnswer{0}; // the reader's image count then
    std::atomic<int> bracket{0};             // 0 outside, 1 after 11, 2 after the image
};
PairCallbacks pairSets[2];
CertisSimImagesReturnedFunction imagesReturned = nullptr;
std::atomic<long> bracketsBegunAfterStop{0};
std::atomic<long> brokenBrackets{0};
std::atomic<long> bracketsEndedAfterStop{0};
std::atomic<long> pairImages{0};

template <int Set> void CAP_CALLBACK pairStatus(const char*, int event) {
    PairCallbacks& set = pairSets[Set];
    if (event == CAP_EVENT_FINGER_DOWN) {
        if (set.answered.load() && imagesReturned() > set.imagesAtAnswer.load())
            ++bracketsBegunAfterStop;
        if (set.bracket.exchange(1) != 0)
            ++brokenBrackets;
    } else {
        if (set.bracket.exchange(0) != 2)
            ++brokenBrackets;
        if (set.answered.load())
            ++bracketsEndedAfterStop;
    }
}

template <int Set>
void CAP_CALLBACK pairImage(const char*, int, int, const unsigned char*, int, int) {
    if (pairSets[Set].bracket.exchange(2) != 1)
        ++brokenBrackets;
    ++pairImages;
}

const StatusCallback pairStatusCallbacks[2] = {&pairStatus<0>, &pairStatus<1>};
const ImageCallback pairImageCallbacks[2] = {&pairImage<0>, &pairImage<1>};

TEST(Stress, NoBracketBeginsAfterStopCaptureAnswered) {
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    imagesReturned = simulator.imagesReturned;
    PluginHolder pairs(new CertisAdapter);
    ASSERT_EQ(pairs->initialize(nullptr), CAP_OK);
    std::minstd_rand random(7);
    long count = 0;
    const double end = nowMs() + stressSeconds() * 1000.0;
    while (nowMs() < end) {
        // Fingers at once or every millisecond, in turns.
        simulator.setInstant(count % 2 == 0 ? 1 : 0);
        simulator.placeFingerEvery(count % 2 == 0 ? 0 : 1);
        const int turn = static_cast<int>((count / 2) % 2);
        PairCallbacks& set = pairSets[turn];
        set.answered = false;
        ASSERT_EQ(pairs->startCapture(id, pairStatusCallbacks[turn], pairImageCallbacks[turn], 0),
                  CAP_OK);
        for (unsigned spin = random() % 2000; spin > 0; --spin)
            platform::yieldThread();
        ASSERT_EQ(pairs->stopCapture(id), CAP_OK);
        set.imagesAtAnswer = simulator.imagesReturned();
        set.answered = true;
        ++count;
    }
    ASSERT_EQ(pairs->finalize(), CAP_OK);
    for (const PairCallbacks& set : pairSets)
        if (set.bracket.load() != 0)
            ++brokenBrackets; // begun but never ended
    EXPECT_EQ(bracketsBegunAfterStop.load(), 0);
    EXPECT_EQ(brokenBrackets.load(), 0);
    EXPECT_EQ(simulator.violations(), 0u);
    printf("start/stop pairs %ld, images %ld, brackets begun after a stop %ld, broken brackets "
           "%ld, brackets ended after the answer %ld\n",
           count, pairImages.load(), bracketsBegunAfterStop.load(), brokenBrackets.load(),
           bracketsEndedAfterStop.load());
}

// A host that holds a lock of its own across startCapture and stopCapture,
// and whose callbacks take that lock, as many hosts do: no round may hang.
std::mutex hostLock;
std::atomic<long> lockedCallbacks{0};

void CAP_CALLBACK lockingStatus(const char*, int) {
    std::lock_guard<std::mutex> held(hostLock);
    ++lockedCallbacks;
}

void CAP_CALLBACK lockingImage(const char*, int, int, const unsigned char*, int, int) {
    std::lock_guard<std::mutex> held(hostLock);
    ++lockedCallbacks;
}

TEST(Stress, HostHoldingItsLockAcrossStopCaptureNeverDeadlocks) {
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    simulator.placeFingerEvery(1);
    std::atomic<long> rounds{0};
    std::atomic<bool> finished{false};
    // Fails the run if a round takes far too long: a deadlock.
    std::thread watchdog([&] {
        long last = -1;
        for (int stalled = 0; !finished.load(); platform::sleepMs(100)) {
            const long now = rounds.load();
            stalled = now == last ? stalled + 1 : 0;
            last = now;
            if (stalled > 100) {
                fprintf(stderr, "watchdog: no round for 10 s, deadlock after %ld rounds\n", now);
                fflush(stderr);
                abort();
            }
        }
    });
    std::minstd_rand random(11);
    const double end = nowMs() + stressSeconds() * 1000.0;
    while (nowMs() < end || rounds.load() < 50) {
        {
            std::lock_guard<std::mutex> held(hostLock);
            ASSERT_EQ(plugin->startCapture(id, &lockingStatus, &lockingImage, 0), CAP_OK);
        }
        platform::sleepMs(random() % 3);
        {
            std::lock_guard<std::mutex> held(hostLock);
            ASSERT_EQ(plugin->stopCapture(id), CAP_OK);
        }
        ++rounds;
    }
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    finished = true;
    watchdog.join();
    EXPECT_GT(lockedCallbacks.load(), 0);
    printf("locked start/stop rounds %ld, callbacks %ld\n", rounds.load(), lockedCallbacks.load());
}

} // namespace
