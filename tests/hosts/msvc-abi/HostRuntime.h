// What the hosts built in the MSVC ABI share, in place of a C runtime and of
// the Windows headers (they have neither): the few KERNEL32 functions they
// call, output and checks, the stack check around every slot call on x86, a
// recorder for the plugin's callbacks and the simulated reader's controls.
#ifndef CERTIS_TESTS_MSVCABI_HOSTRUNTIME_H
#define CERTIS_TESTS_MSVCABI_HOSTRUNTIME_H

// The hosts' own code is C++17, and these two flag every feature newer than
// C++98. Everything else of -Weverything stays on.
#pragma clang diagnostic ignored "-Wc++98-compat"
#pragma clang diagnostic ignored "-Wc++98-compat-pedantic"

#include "standins/reader/CertisSimulator.h"

#include <stdint.h>

#if defined(_M_IX86)
#define HOST_WINAPI __stdcall
#else
#define HOST_WINAPI
#endif

// Declared with plain types; the import library comes from a .def file.
extern "C" {
__declspec(dllimport) void* HOST_WINAPI LoadLibraryA(const char* path);
__declspec(dllimport) int HOST_WINAPI FreeLibrary(void* module);
__declspec(dllimport) void* HOST_WINAPI GetProcAddress(void* module, const char* name);
__declspec(dllimport) unsigned long HOST_WINAPI
    GetModuleFileNameA(void* module, char* path, unsigned long size);
__declspec(dllimport) void* HOST_WINAPI GetStdHandle(unsigned long which);
__declspec(dllimport) int HOST_WINAPI WriteFile(void* file, const void* data, unsigned long size,
                                                unsigned long* written, void* overlapped);
__declspec(dllimport) void HOST_WINAPI Sleep(unsigned long ms);
__declspec(dllimport) unsigned long HOST_WINAPI GetTickCount(void);
__declspec(dllimport) __declspec(noreturn) void HOST_WINAPI ExitProcess(unsigned int code);
}

// The process's entry point (HostRuntime.cpp), and the host's own part that
// it runs: the process exits 0 only when no check failed.
extern "C" [[noreturn]] void __cdecl hostEntry();
void hostMain();

namespace host {

void write(const char* text);
void writeNumber(long value);
// Reports a failed check, named by `what`, and counts it.
void check(bool ok, const char* what);
// The same, showing both numbers when they differ.
void checkEqual(int actual, int expected, const char* what);
// Reports and ends the run: what follows would only fail on.
[[noreturn]] void fail(const char* what);
bool sameText(const char* a, const char* b);
// Loads `relative` ('\' separators) from beside the host's .exe by its full
// path, or ends the run.
void* loadBesideHost(const char* relative);
// An exported function of `module`, or ends the run.
void* exported(void* module, const char* name);
// Whether `address` lies in the image of the loaded `module`.
bool insideModule(void* module, const void* address);

#if defined(_M_IX86)
// Every slot is thiscall: the callee removes its stack arguments. A slot
// declared with other arguments than the plugin's leaves ESP elsewhere than
// where the caller expects it. The stack pointer is read into globals, so
// that the reading does not depend on how the frame addresses its locals.
extern uintptr_t stackBefore;
extern uintptr_t stackAfter;
void checkStack(const char* what);
#define HOST_READ_STACK(into) __asm__ volatile("movl %%esp, %0" : "=m"(into) : : "memory")
#define HOST_CALL(result, call)                                                                    \
    do {                                                                                           \
        HOST_READ_STACK(host::stackBefore);                                                        \
        result = (call);                                                                           \
        HOST_READ_STACK(host::stackAfter);                                                         \
        host::checkStack(#call);                                                                   \
    } while (0)
#define HOST_CALL_VOID(call)                                                                       \
    do {                                                                                           \
        HOST_READ_STACK(host::stackBefore);                                                        \
        call;                                                                                      \
        HOST_READ_STACK(host::stackAfter);                                                         \
        host::checkStack(#call);                                                                   \
    } while (0)
#else
// x64 has one calling convention, and the caller cleans the stack.
#define HOST_CALL(result, call)                                                                    \
    do {                                                                                           \
        result = (call);                                                                           \
    } while (0)
#define HOST_CALL_VOID(call)                                                                       \
    do {                                                                                           \
        call;                                                                                      \
    } while (0)
#endif

// One callback the plugin made.
enum EventKind { PlugEvent, StatusEvent, ImageEvent };
struct Event {
    EventKind kind;
    int code; // 0 for images
    bool rightId;
    bool pixels; // images: not null, first and last byte readable
    int width, height, xResolution, yResolution;
    // The callback's own frame: the capture thread calls each kind of
    // callback from the same place for every image, so another frame means
    // a stack pointer that an earlier call left off.
    const void* frame;
};

// The callbacks, plain functions as the host hands them over: cdecl, or in
// the hosts built with HOST_STDCALL_CALLBACKS (x86 only) stdcall, as Windows
// code that declares them CALLBACK builds them. They come from the plugin's
// capture thread, one at a time.
#if defined(HOST_STDCALL_CALLBACKS)
#define HOST_CALLBACK __stdcall
#else
#define HOST_CALLBACK __cdecl
#endif
void HOST_CALLBACK onPlug(const char* sensorId, int event);
void HOST_CALLBACK onStatus(const char* sensorId, int event);
void HOST_CALLBACK onImage(const char* sensorId, int width, int height, const unsigned char* pixels,
                           int xResolution, int yResolution);
int eventCount();
Event eventAt(int index);
// Waits until at least `count` events of `kind` with `code` have come;
// false after `timeoutMs`.
bool waitForEvents(EventKind kind, int code, int count, unsigned timeoutMs);

// The simulated reader of the MinGW build, loaded by its full path so that
// the plugin's load by name finds this copy, and reset.
struct SimulatedReader {
    CertisSimSetPluggedFunction setPlugged;
    CertisSimPlaceFingerFunction placeFinger;
    CertisSimCallCountFunction callCount;
    CertisSimViolationsFunction violations;
    void load();
};

} // namespace host

#endif
