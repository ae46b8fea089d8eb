#include "tests/support/CountingAllocator.h"

#include <atomic>
#include <chrono>
#include <new>
#include <stdlib.h>
#include <thread>

namespace {
std::atomic<long> newCalls{0};
std::atomic<long> deleteCalls{0};
std::atomic<long> failAfter{-1};

bool takeInjectedFailure() {
    long remaining = failAfter.load();
    while (remaining >= 0) {
        if (failAfter.compare_exchange_weak(remaining, remaining - 1))
            return remaining == 0;
    }
    return false;
}

thread_local bool holdHere = false;
std::atomic<bool> holding{false};
std::atomic<bool> holdReleased{false};

// Polls rather than waits on a condition, which could allocate itself.
void holdIfAsked() {
    if (!holdHere)
        return;
    holdHere = false;
    holding = true;
    while (!holdReleased.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    holding = false;
}

void* allocate(size_t size) {
    holdIfAsked();
    if (takeInjectedFailure())
        return nullptr;
    newCalls.fetch_add(1, std::memory_order_relaxed);
    return malloc(size == 0 ? 1 : size);
}

void release(void* pointer) {
    if (pointer == nullptr)
        return;
    deleteCalls.fetch_add(1, std::memory_order_relaxed);
    free(pointer);
}
} // namespace

void* operator new(size_t size) {
    void* pointer = allocate(size);
    if (pointer == nullptr)
        abort(); // nothing measured uses the throwing form where it may fail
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
// On glibc the C allocator can be counted too, so that a malloc would show.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
std::atomic<long> cCalls{0};
}
extern "C" void* malloc(size_t size) {
    cCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    cCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
    cCalls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
long testing_support::heapCalls() {
    return cCalls.load();
}
#else
long testing_support::heapCalls() {
    return newCalls.load();
}
#endif

long testing_support::operatorNewCalls() {
    return newCalls.load();
}
long testing_support::liveAllocations() {
    return newCalls.load() - deleteCalls.load();
}
void testing_support::failAllocationAfter(long n) {
    failAfter.store(n);
}

void testing_support::holdNextAllocationOnThisThread() {
    holdReleased = false;
    holdHere = true;
}
bool testing_support::waitForHeldAllocation(unsigned timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!holding.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return holding.load();
}
void testing_support::releaseHeldAllocation() {
    holdReleased = true;
}
