// Heap use of the plugin: none per image, and nothing left behind when an
// allocation in initialize fails. This program counts its allocations and
// makes chosen ones fail (CountingAllocator).
#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/CountingAllocator.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdlib.h>

using namespace testing_support;

using testing_support::heapCalls;

namespace {

const long firstCounted = 100;
const long lastCounted = firstCounted + 10000;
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

TEST(Allocation, NoHeapAllocationPerImage) {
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

} // namespace
