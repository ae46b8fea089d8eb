// The trace for the field: one line per event (a slot called and its answer,
// a callback made, a reader call, a lifecycle transition, a load), turned on
// by the environment variable CERTIS_TRACE, read at initialize. Off, every
// trace point costs one relaxed load (on()); on, a line is formatted on the
// stack and written with one append, with no allocation and no lock. No
// pixel, nor anything derived from one, is ever written. The format is in
// the README ("Tracing a host in the field").
//
// Every line: the microseconds since the initialize that opened the trace,
// the thread's number, a kind (trace, registration, slot, callback, reader,
// state, thread) and what happened. A call that crosses a boundary has a
// line when it begins and one when it returns (`<kind> <name> begins ...`,
// `<kind> <name> returns ... in N us`), so that one still under way shows as
// a begins line without its returns line on the same thread.
#ifndef CERTIS_PLUGIN_TRACE_H
#define CERTIS_PLUGIN_TRACE_H

#include "platform/Module.h"

#include <atomic>
#include <stdint.h>

// The size at which a trace file stops growing, its last line saying so. A
// file that is already that long when the trace opens gets nothing more.
constexpr uint32_t CAP_TRACE_LIMIT_BYTES = 16u * 1024u * 1024u;
// The longest line, its newline included; a longer one is cut and ends in
// "...".
constexpr size_t CAP_TRACE_LINE_BYTES = 1024;
// The variable that turns the trace on: a file to append to, or the value
// below (in any case), for the debugger's output.
#define CAP_TRACE_VARIABLE "CERTIS_TRACE"
#define CAP_TRACE_TO_DEBUGGER "debugger"

namespace trace {

namespace detail {
enum Mode : int {
    Off,     // no output; start() may open one
    Opening, // a start() is opening the output
    On,      // lines are written
    Full,    // the file reached its limit; nothing more until the unload
    Closing  // stop() is closing the output
};
extern std::atomic<int> mode;
} // namespace detail

// Whether lines are written: the one relaxed load that a trace point costs
// while the trace is off.
inline bool on() {
    return detail::mode.load(std::memory_order_relaxed) == detail::On;
}

// A function's or an object's address, as the lines show it.
template <typename T> uintptr_t address(T pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// Reads CERTIS_TRACE and, when it names an output that can be used, opens it
// and writes the first lines (the plugin, the output, the registration). Does
// nothing when a trace is open or being opened on another thread: it never
// waits. Not under the loader's lock: it opens a file.
void start();

// Writes a last line saying `why` and closes the output, after which start()
// may open one again. Only when no other thread can be writing a line: at
// the module's unload, or in a program of the tests.
void stop(const char* why);

// What the registration at load came to, kept until the trace opens. `host`
// is the host library's module (no reference kept; it outlives the plugin),
// `hostName` and `entryName` the names it was found under (static text).
enum class Registration {
    NotAtLoad,     // no registration ran in this module (a test's object)
    NoHostLibrary, // neither host library is loaded
    NoEntry,       // the host library exports neither entry name
    NoMemory,      // the plugin object could not be made
    Registered     // the entry point was called with the object, and returned
};
void noteRegistration(Registration outcome, platform::ModuleHandle host, const char* hostName,
                      const char* entryName);

// The events. Call each only when on() (or a snapshot of it) is true; a
// function returns the time it began, for the duration on its returns line.

// A slot called: with no argument, a sensor id, or its own arguments.
uint64_t slotBegins(const char* slot);
uint64_t slotBeginsWithId(const char* slot, const char* id);
uint64_t startCaptureBegins(const char* id, uintptr_t status, uintptr_t image, uint32_t reserved);
uint64_t initializeBegins(uintptr_t plug);
uint64_t destroyBegins(uint32_t flags);
uint64_t unsupportedSlotBegins(const char* slot, uint32_t first, uint32_t second, uint32_t third,
                               int count);
// Its answer: a status, an address (slot 0) or a text (shortName).
void slotReturns(const char* slot, int status, uint64_t began);
void slotReturnsAddress(const char* slot, uintptr_t answer, uint64_t began);
void slotReturnsText(const char* slot, const char* answer, uint64_t began);

// A host callback made: an event, or an image (its size, resolution and
// buffer address; never its pixels).
uint64_t callbackBegins(const char* callback, int event);
uint64_t imageCallbackBegins(int width, int height, uintptr_t buffer, int xResolution,
                             int yResolution);
void callbackReturns(const char* callback, uint64_t began);

// A call of the reader library: its function, and its result code.
uint64_t readerBegins(const char* function);
uint64_t fingerprintBegins(uintptr_t buffer, int32_t size);
void readerReturns(const char* function, int32_t result, uint64_t began);
void readerReturnsNothing(const char* function, uint64_t began);
// The reader library's load, by `requested` (its file name): on success its
// full path, version and which of the four functions it exports; otherwise
// the system's reason. Call it right after the load.
uint64_t loadBegins(const char* requested);
void loadReturns(bool loaded, platform::ModuleHandle module, uint64_t began);

// A lifecycle transition, and the capture thread's start and end.
void transition(const char* from, const char* to);
void captureThread(const char* what);

} // namespace trace

#endif
