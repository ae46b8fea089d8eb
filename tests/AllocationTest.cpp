// Heap use of the plugin: none per image, and nothing left behind when an
// allocation in initialize fails. Replaces the global allocation functions of
// this test program to count them and to make chosen ones fail.
#include "library/CertisApi.h"
#include "plugin/CertisAdapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdlib.h>

using namespace testing_support;

namespace {
std::atomic<long> allocations{0};
std::atomic<long> releases{0};
// Counts down to the allocation that fails; negative means none fails.
std::atomic<long> failAfter{-1};

void* allocate(size_t size) {
    long remaining = failAfter.load();
    while (remaining >= 0) {
        if (failAfter.compare_exchange_weak(remaining, remaining - 1)) {
            if (remaining == 0)
                return nullptr;
            break;
        }
    }
    allocations.fetch_add(1);
    return malloc(size == 0 ? 1 : size);
}

void release(void* pointer) {
    if (pointer == nullptr)
        return;
    releases.fetch_add(1);
    free(pointer);
}
} // namespace

void* operator new(size_t size) {
    void* pointer = allocate(size);
    if (pointer == nullptr)
        abort(); // no code under test uses the throwing form
    return pointer;
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* pointer) noexcept {
    release(pointer);
}
void operator delete[](void* pointer) noexcept {
    release(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
    release(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    release(pointer);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// On glibc, count the C allocator too, so that a malloc per image would show.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
std::atomic<long> cAllocations{0};
extern "C" void* malloc(size_t size) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
    cAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
long heapCalls() {
    return allocations.load() + cAllocations.load();
}
#else
long heapCalls() {
    return allocations.load();
}
#endif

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
    const long before = allocations.load();
    ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
    const long made = allocations.load() - before;
    ASSERT_EQ(plugin->finalize(), CAP_OK);
    ASSERT_GE(made, 3); // library, its path, thread (and on POSIX the wake signal)

    for (long failing = 0; failing < made; ++failing) {
        SCOPED_TRACE("failing allocation " + std::to_string(failing));
        const long live = allocations.load() - releases.load();
        failAfter = failing;
        const int result = plugin->initialize(nullptr);
        failAfter = -1;
        // The library object and its path come first; then what the thread needs.
        EXPECT_EQ(result, failing < 2 ? CAP_ERROR_LIBRARY : CAP_ERROR_THREAD);
        EXPECT_EQ(allocations.load() - releases.load(), live);
        EXPECT_EQ(plugin->finalize(), CAP_ERROR_NOT_INITIALIZED);
        ASSERT_EQ(plugin->initialize(nullptr), CAP_OK);
        ASSERT_EQ(plugin->finalize(), CAP_OK);
    }
}

} // namespace
