// Heap use of the plugin: none per image, with the trace off or on, and
// nothing left behind when an allocation in initialize fails. This program counts its allocations
// and makes chosen ones fail (CountingAllocator).
#include "fixtures/CountingAllocator.h"
#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Time.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>
#include <stdlib.h>
#include <thread>

using namespace testing_support;

using testing_support::heapCalls;

namespace {

// The images between which heap calls are counted.
const long firstCounted = 100;
long lastCounted = firstCounted + 10000;
std::atomic<long> images{0};
std::atomic<long> callsAtFirst{0};
std::atomic<long> callsAtLast{0};

void CAP_CALLBACK countImage(const char*, int, int, const unsigned char*, int, int) {
    const long n = ++images;
    if (n == firstCounted)
        callsAtFirst = heapCalls();
    if (n == lastCounted)
        callsAtLast = heapCalls();
}
void CAP_CALLBACK ignoreStatus(const char*, int) {}

// Heap calls over the counted images of a capture as fast as the reader goes.
void expectNoHeapCallsPerImage() {
    Simulator simulator;
    simulator.setInstant(1);
    PluginHolder plugin(new CertisAdapter);
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    ASSERT_EQ(plugin->startCapture("Certis", &ignoreStatus, &countImage, 0), CAP_OK);
    const double start = nowMs();
    while (images.load() < lastCounted && nowMs() - start < 60000)
        platform::sleepMs(5);
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    ASSERT_GE(images.load(), lastCounted);
    EXPECT_EQ(callsAtLast - callsAtFirst, 0)
        << "heap calls over " << lastCounted - firstCounted << " images";
}

TEST(Allocation, NoHeapAllocationPerImage) {
    expectNoHeapCallsPerImage();
}

// With the trace on, each image's lines are made on the stack and written
// at once (about 700 bytes an image: 2,000 images stay far below the limit).
TEST(Allocation, NoHeapAllocationPerImageWithTheTraceOn) {
    std::string path;
    ASSERT_TRUE(osutil::besideExecutable("trace-allocation.log", path));
    osutil::removeFile(path.c_str());
    ASSERT_TRUE(osutil::setEnvironment(CAP_TRACE_VARIABLE, path.c_str()));
    lastCounted = firstCounted + 2000;
    expectNoHeapCallsPerImage();
    EXPECT_TRUE(trace::on());
    // The images were traced.
    FILE* file = osutil::openFile(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    fseek(file, 0, SEEK_END);
    EXPECT_GT(ftell(file), 2000 * 500L);
    fclose(file);
}

TEST(Faults, AllocationFailingAtEachAllocationOfInitializeLeavesThePluginIdle) {
    Simulator simulator;
    PluginHolder plugin(new CertisAdapter);

    // How many allocations a successful initialize makes.
    const long before = testing_support::operatorNewCalls();
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    const long made = testing_support::operatorNewCalls() - before;
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    ASSERT_GE(made, 3); // library, its path, thread (and on POSIX the wake signal)

    for (long failing = 0; failing < made; ++failing) {
        SCOPED_TRACE("failing allocation " + std::to_string(failing));
        const long live = testing_support::liveAllocations();
        testing_support::failAllocationAfter(failing);
        const int result = plugin->initialize(nullptr);
        testing_support::failAllocationAfter(-1);
        // The library object and its path come first; then what the thread needs.
        EXPECT_EQ(result, failing < 2 ? CAP_ERROR_LIBRARY : CAP_ERROR_THREAD);
        EXPECT_EQ(testing_support::liveAllocations(), live);
        EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
        ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

// An initialize held while it starts (at its first allocation, where the
// reader library is made and loaded, which runs the reader's own code): the
// other slots answer at once as before it, except those that must wait for
// its outcome, which answer as after it.
TEST(Starting, CallsDuringAnInitializeAnswerAsBeforeOrAfterIt) {
    struct Case {
        const char* name;
        std::function<int(CapturePlugin*)> call;
        int expected;
        bool waits; // for the initialize to end
    };
    const Case cases[] = {
        {"startCapture",
         [](CapturePlugin* p) { return p->startCapture("Certis", nullptr, nullptr, 0); },
         CAP_ERROR_NOT_INITIALIZED, false},
        {"stopCapture", [](CapturePlugin* p) { return p->stopCapture("Certis"); },
         CAP_ERROR_NOT_INITIALIZED, false},
        {"finalize", [](CapturePlugin* p) { return p->finalize(); }, CAP_ERROR_NOT_INITIALIZED,
         false},
        {"an unsupported slot", [](CapturePlugin* p) { return p->reserved9(1, 2); },
         CAP_ERROR_NOT_SUPPORTED, false},
        {"initialize", [](CapturePlugin* p) { return p->initialize(nullptr); },
         CAP_ERROR_ALREADY_INITIALIZED, true},
    };
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginHolder plugin(new CertisAdapter);
        std::atomic<int> first{1};
        std::thread initializer([&] {
            holdNextAllocationOnThisThread();
            first = plugin->initialize(nullptr);
        });
        ASSERT_TRUE(waitForHeldAllocation(scaledTimeoutMs(hangGuardMs)));
        std::atomic<int> answer{1};
        std::atomic<bool> answered{false};
        std::thread caller([&] {
            answer = c.call(plugin.plugin);
            answered = true;
        });
        if (c.waits) {
            EXPECT_TRUE(waitUntil([&] {
                return static_cast<CertisAdapter*>(plugin.plugin)->waitingCallsForTesting() == 1;
            }));
            EXPECT_FALSE(answered.load());
        } else {
            EXPECT_TRUE(waitUntil([&] { return answered.load(); })) << "waited for the start";
        }
        releaseHeldAllocation();
        initializer.join();
        EXPECT_TRUE(waitUntil([&] { return answered.load(); })) << "never answered";
        caller.join();
        EXPECT_EQ(first, CAP_OK);
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(plugin->finalize(), CAP_OK);
    }
}

// Slot 0 during a starting initialize waits for the start and then ends the
// plugin it led to.
TEST(Starting, SlotZeroDuringAnInitializeEndsThePluginItStarted) {
    Simulator simulator;
    ASSERT_TRUE(simulator.loaded());
    CapturePlugin* plugin = new CertisAdapter;
    std::atomic<int> first{1};
    std::thread initializer([&] {
        holdNextAllocationOnThisThread();
        first = plugin->initialize(nullptr);
    });
    ASSERT_TRUE(waitForHeldAllocation(scaledTimeoutMs(hangGuardMs)));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        plugin->destroy(1);
        destroyed = true;
    });
    EXPECT_TRUE(waitUntil(
        [&] { return static_cast<CertisAdapter*>(plugin)->waitingCallsForTesting() == 1; }));
    EXPECT_FALSE(destroyed.load());
    releaseHeldAllocation();
    initializer.join();
    destroyer.join();
    EXPECT_EQ(first, CAP_OK);
    // Finalized before it went: the reader was closed once.
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), 1u);
}

} // namespace
