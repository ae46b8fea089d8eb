// Where the trace's lines go: a file named by CERTIS_TRACE, or the
// debugger's output; its switch (the mode) and its size limit. One writer:
// every line goes out whole, in one system write, and none after the line
// that says the limit was reached.
#ifndef CERTIS_TRACE_TRACEOUTPUT_H
#define CERTIS_TRACE_TRACEOUTPUT_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

// The size at which a trace file stops growing, its last line saying so. A
// file that is already that long when the trace opens gets nothing more.
constexpr uint32_t CAP_TRACE_LIMIT_BYTES = 16u * 1024u * 1024u;

namespace trace {

namespace output {

enum Mode : int {
    Off,     // no output; open() may open one
    Opening, // an open() is under way
    On,      // lines are written
    Full,    // the file reached its limit; nothing more until close()
    Closing  // close() is closing the output
};
extern std::atomic<int> mode;

// Whether lines are written: the one relaxed load that a trace point costs
// while the trace is off.
inline bool on() {
    return mode.load(std::memory_order_relaxed) == On;
}

// Takes the switch from Off to Opening; false when another thread holds it
// or the trace is open. Never waits.
bool beginOpening();
// What open() came to.
enum class Opened {
    No,              // nothing that can be used; the switch is back to Off
    AsNamed,         // the file named, or the debugger's output
    UnderAnotherName // another writer has the file named: one of its own
};
// Opens what `value` names: "debugger" (in any case) for the debugger's
// output, otherwise a file, each %p in its name standing for the process's
// number. A file that another writer has open (another copy of the plugin,
// another process) is left to it: the first free of the same name with -2
// to -9 before its extension is opened instead. The file's name as opened
// goes into `name`, which has room for `size` bytes (namedRoom(value)).
Opened open(const char* value, char* name, size_t size);
// The room open() needs for the name of `value`.
size_t namedRoom(const char* value);
// Publishes On; from now on lines are written.
void publish();
// Whether the output is the debugger's.
bool toDebugger();

// The time the trace opened (monotonicMicroseconds), which lines count from.
uint64_t origin();

// Writes one finished line, within the limit. Any thread.
void write(const char* data, size_t size);

// Writes `last` (finished) and closes the output, after which open() may
// open one again. Only when no other thread can be writing a line: at the
// module's unload, or in a program of the tests.
void close(const char* data, size_t size);

#if defined(CERTIS_TEST_SEAMS)
// Test seam: called by every line to the file after it has taken its bytes
// and before it writes them (null: none).
void holdWritesForTesting(void (*hook)());
#endif

} // namespace output

} // namespace trace

#endif
