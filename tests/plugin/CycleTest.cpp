// Many lifecycles in a row leave nothing behind: no thread, no handle, no
// memory. The test command runs a short version; scripts/soak the full one
// (CERTIS_SOAK=1).
#include "osutil/Resources.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace testing_support;

namespace {

bool soaking() {
    return getenv("CERTIS_SOAK") != nullptr;
}

struct Resources {
    long threads, handles, heap;
    static Resources now() {
        return {settledThreadCount(), osutil::handleCount(), osutil::heapInUse()};
    }
};

// Same threads and handles; heap within `slack` bytes (allocators keep some).
void expectFlat(const Resources& before, const Resources& after, long slack) {
    if (before.threads >= 0) {
        EXPECT_EQ(after.threads, before.threads);
    }
    if (before.handles >= 0) {
        EXPECT_EQ(after.handles, before.handles);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (before.heap >= 0 && after.heap >= 0) {
        EXPECT_LT(after.heap - before.heap, slack) << "heap grew";
    }
#else
    (void)slack; // the sanitizers' own leak checks cover the heap
#endif
}

TEST(Cycles, InitializeFinalizeLeavesNothingBehind) {
    Simulator simulator;
    PluginHolder plugin(new CertisAdapter);
    // One cycle first, so that lazily made runtime state is not counted.
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    const int cycles = soaking() ? 10000 : 1000;
    const Resources before = Resources::now();
    for (int i = 0; i < cycles; ++i) {
        ASSERT_EQ(plugin->initialize(nullptr), CAP_OK) << "cycle " << i;
        if (i % 2 == 1) {
            ASSERT_EQ(plugin->startCapture("Certis", nullptr, nullptr, 0), CAP_OK);
        }
        ASSERT_EQ(plugin->finalize(), CAP_OK) << "cycle " << i;
    }
    expectFlat(before, Resources::now(), 64 * 1024);
    EXPECT_EQ(simulator.callCount(CERTIS_SIM_CLOSE_DLL), static_cast<uint32_t>(cycles + 1));
}

TEST(Cycles, CreateAndDestroyThroughSlotZeroLeavesNothingBehind) {
    Simulator simulator;
    {
        CapturePlugin* warmUp = new CertisAdapter;
        warmUp->initialize(nullptr);
        warmUp->destroy(1);
    }
    const int cycles = soaking() ? 1000 : 200;
    const Resources before = Resources::now();
    for (int i = 0; i < cycles; ++i) {
        CapturePlugin* plugin = new CertisAdapter;
        // Idle, watching and capturing, in turn.
        if (i % 3 >= 1) {
            ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
        }
        if (i % 3 == 2) {
            ASSERT_EQ(plugin->startCapture("Certis", nullptr, nullptr, 0), CAP_OK);
        }
        ASSERT_EQ(plugin->destroy(1), static_cast<void*>(plugin));
    }
    expectFlat(before, Resources::now(), 64 * 1024);
}

} // namespace
