// Counts the heap allocations of the whole bench program.
#include "bench/Measurements.h"

#include <atomic>
#include <new>
#include <stdlib.h>

namespace {
std::atomic<long> newCalls{0};

// A request for zero bytes becomes one byte, because malloc(0) may return null, which operator new
// would take for exhausted memory.
void* allocate(size_t size) {
    newCalls.fetch_add(1, std::memory_order_relaxed);
    return malloc(size == 0 ? 1 : size);
}
} // namespace

// Aborts when memory runs out instead of throwing std::bad_alloc, so a caller gets either a block
// or no return at all.
void* operator new(size_t size) {
    void* pointer = allocate(size);
    if (pointer == nullptr)
        abort();
    return pointer;
}
void* operator new[](size_t size) {
    return operator new(size);
}
// Hands a null result back to the caller, as the nothrow form requires, and does not abort.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* pointer) noexcept {
    free(pointer);
}
void operator delete[](void* pointer) noexcept {
    free(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
    free(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
    free(pointer);
}

#if defined(__GLIBC__)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
std::atomic<long> cCalls{0};
}
// This definition replaces the library's for the whole program, so it forwards to the __libc_
// name; calling malloc again would recurse without end.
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
// operator new goes through malloc here, so the C calls count everything.
long bench::heapAllocations() {
    return cCalls.load();
}
#else
long bench::heapAllocations() {
    return newCalls.load();
}
#endif
