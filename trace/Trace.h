// The trace for the field: one line per event (a slot called and its answer,
// a callback made, a reader call, a lifecycle transition, a load), turned on
// by the environment variable CERTIS_TRACE, read at initialize. Off, every
// trace point costs one relaxed load (on()); on, a line is formatted on the
// stack and written with one system write, with no allocation and no lock.
// No pixel, nor anything derived from one, is ever written.
//
// A trace point is one call at its call site, with the words of its kind of
// line (TraceWords.h) and the values they name:
//
//     if (trace::on())
//         trace::line<trace::words::slotBegins>("finalize");
//
// line() returns the time it was written, for a "returns" line's %t.
#ifndef CERTIS_TRACE_TRACE_H
#define CERTIS_TRACE_TRACE_H

#include "platform/Module.h"
#include "trace/TraceLine.h"
#include "trace/TraceOutput.h"
#include "trace/TraceWords.h"

#include <stddef.h>
#include <stdint.h>
#include <type_traits>

namespace trace {

// Whether lines are written.
inline bool on() {
    return output::on();
}

// A function's address, as %a shows it.
template <typename T> uintptr_t address(T function) {
    return reinterpret_cast<uintptr_t>(function);
}

namespace detail {

// How a value travels to the formatter: a text as itself, every number and
// address as 64 bits (a signed one sign-extended), so that the formatter
// reads each by its directive alone.
inline const char* pass(const char* text) {
    return text;
}
template <typename T,
          typename = std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value>>
uint64_t pass(T value) {
    return std::is_unsigned<T>::value ? static_cast<uint64_t>(value)
                                      : static_cast<uint64_t>(static_cast<int64_t>(value));
}
template <typename T> uint64_t pass(T* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}
inline uint64_t pass(std::nullptr_t) {
    return 0;
}

template <typename T> constexpr bool isText() {
    return std::is_same<std::decay_t<T>, const char*>::value ||
           std::is_same<std::decay_t<T>, char*>::value;
}

// Whether `form` takes `count` values, each a text where `texts` says so:
// %s, %q and %f take a text, every other directive a number.
constexpr bool fits(const char* form, const bool* texts, size_t count) {
    size_t next = 0;
    for (const char* c = form; *c != '\0'; ++c) {
        if (*c != '%')
            continue;
        ++c;
        const bool text = *c == 's' || *c == 'q' || *c == 'f';
        if (next >= count || texts[next] != text)
            return false;
        ++next;
    }
    return next == count;
}

} // namespace detail

// Appends `form` with its values to `line`, and writes a line of the calling
// thread (returning its time) from them. The values follow the form, as
// detail::pass gives them. Called by line() and append(), which check them.
void appendValues(Line& line, const char* form, ...);
uint64_t writeValues(const char* form, ...);

// Writes a line of the calling thread: `Form` (one of TraceWords.h) with its
// values, checked against it as the program compiles. Returns the line's
// time. Call it only while on() (or a snapshot of it) is true.
template <const char* Form, typename... Values> uint64_t line(Values... values) {
    constexpr bool texts[] = {detail::isText<Values>()..., false};
    static_assert(detail::fits(Form, texts, sizeof...(Values)), "the values do not fit the form");
    return writeValues(Form, detail::pass(values)...);
}

// Appends `Form` with its values to a line being built by hand.
template <const char* Form, typename... Values> void append(Line& to, Values... values) {
    constexpr bool texts[] = {detail::isText<Values>()..., false};
    static_assert(detail::fits(Form, texts, sizeof...(Values)), "the values do not fit the form");
    appendValues(to, Form, detail::pass(values)...);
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

} // namespace trace

#endif
