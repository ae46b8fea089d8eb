// The little C++ runtime the Windows DLL needs, in place of the compiler's
// start files, libstdc++ and libssp: the DLL's entry point, the stack guard,
// allocation that never throws, and the checked string functions of
// _FORTIFY_SOURCE. Linked into the DLL only; programs keep their own runtime.
//
// Why: the standard start files add thread-local storage callbacks that run
// in the host on every thread start and end, libstdc++ brings its exception
// machinery, and libssp seeds its guard through ADVAPI32 under the loader
// lock. Nothing here has static constructors, and nothing needs them: the
// entry point runs none.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The handler that Registration.cpp provides.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved);

namespace {

// STATUS_STACK_BUFFER_OVERRUN, as the platform's own compiler reports it.
const UINT stackOverrunStatus = 0xC0000409u;

// Ends the process at once: a corrupted stack or heap object must not run on.
[[noreturn]] void fail() {
    TerminateProcess(GetCurrentProcess(), stackOverrunStatus);
    for (;;) {
    }
}

} // namespace

extern "C" {

// GCC's stack protector reads this guard in every protected frame. Seeded
// at load, before any protected function runs.
uintptr_t __stack_chk_guard = 0;

[[noreturn]] void __stack_chk_fail(void) {
    fail();
}

void __cxa_pure_virtual(void) {
    fail();
}

// The checked forms that _FORTIFY_SOURCE turns calls into when a
// destination's size is known.
void* __memcpy_chk(void* destination, const void* source, size_t count, size_t capacity) {
    if (count > capacity)
        fail();
    return memcpy(destination, source, count);
}

void* __memset_chk(void* destination, int value, size_t count, size_t capacity) {
    if (count > capacity)
        fail();
    return memset(destination, value, count);
}

char* __strcpy_chk(char* destination, const char* source, size_t capacity) {
    if (strlen(source) >= capacity)
        fail();
    return strcpy(destination, source);
}

} // extern "C"

namespace {

// A bijective 64-bit mix (SplitMix64's finaliser): every bit of the result
// depends on every bit of the input, so that the few bits that differ from
// one process to the next reach the whole guard, its top bits included.
__attribute__((no_stack_protector, noinline)) uint64_t mixed(uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9ull;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Entropy the process already has, from KERNEL32 alone and without any
// slow call: what the platform's own compiler mixes into its cookie. Each
// source is mixed in turn, so that none cancels another.
__attribute__((no_stack_protector)) uintptr_t guardSeed(void* module) {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t seed = mixed(reinterpret_cast<uintptr_t>(module));
    seed = mixed(seed ^ (static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime));
    seed =
        mixed(seed ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32 | GetCurrentThreadId()));
    seed = mixed(seed ^ GetTickCount());
    seed = mixed(seed ^ static_cast<uint64_t>(counter.QuadPart));
    seed = mixed(seed ^ reinterpret_cast<uintptr_t>(&time)); // the stack's place (ASLR)
    // The whole of it on x64; on x86 both halves folded into one. Chosen by
    // the type itself, not by a macro that might not be defined.
    uintptr_t guard =
        static_cast<uintptr_t>(sizeof(uintptr_t) < sizeof seed ? seed ^ (seed >> 32) : seed);
    // A zero byte stops string functions from copying the guard past it.
    guard &= ~static_cast<uintptr_t>(0xFF);
    return guard != 0 ? guard : static_cast<uintptr_t>(0x2B992D00u);
}

} // namespace

// The DLL's entry point (see the link options): seeds the guard, turns off
// the per-thread notifications that nothing here uses, and hands over to the
// load notification handler.
extern "C" __attribute__((no_stack_protector)) BOOL WINAPI CertisDllEntry(HINSTANCE module,
                                                                          DWORD reason,
                                                                          LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        __stack_chk_guard = guardSeed(module);
        DisableThreadLibraryCalls(module);
#if defined(CERTIS_PIN_MODULE)
        // The build over winpthreads never unloads: winpthreads, linked in,
        // takes a TLS index and keeps a record of each thread it ran, and
        // gives neither back when the DLL unloads, so every unload and load
        // would leak them until the process has no TLS index left. Pinned
        // before anything registers: a load that cannot pin fails instead.
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_PIN,
                                reinterpret_cast<LPCWSTR>(module), &self))
            return FALSE;
#endif
    }
    return DllMain(module, reason, reserved) != 0 ? TRUE : FALSE;
}

// The tag of the nothrow forms, which libstdc++ would otherwise provide.
namespace std {
const nothrow_t nothrow{};
}

// Allocation: plain malloc and free, with no exception. The plugin itself
// uses only the nothrow forms; the throwing ones end the process instead of
// throwing if memory runs out.
void* operator new(size_t size) {
    void* memory = malloc(size != 0 ? size : 1);
    if (memory == nullptr)
        fail();
    return memory;
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return malloc(size != 0 ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return malloc(size != 0 ? size : 1);
}
void operator delete(void* memory) noexcept {
    free(memory);
}
void operator delete[](void* memory) noexcept {
    free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    free(memory);
}
