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
#include <utility>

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

// The directive of a form's value number `index` ('\0' past the last).
constexpr char directiveAt(const char* form, size_t index) {
    for (const char* c = form; *c != '\0'; ++c) {
        if (*c != '%')
            continue;
        if (index == 0)
            return c[1];
        --index;
        ++c;
    }
    return '\0';
}

constexpr size_t directiveCount(const char* form) {
    size_t count = 0;
    while (directiveAt(form, count) != '\0')
        ++count;
    return count;
}

template <typename T> constexpr bool isText() {
    return std::is_same<std::decay_t<T>, const char*>::value ||
           std::is_same<std::decay_t<T>, char*>::value;
}

// How a value travels to the formatter, by its directive: a text as itself
// (%s, %q, %f), a time or a span as 64 bits (%t, %m), an address as a
// pointer's width (%a), every other number as 32 bits (a signed one, %d and
// %c, as int32_t). The formatter reads each by its directive alone.
template <char directive, typename T> auto pass(T value) {
    constexpr bool text = directive == 's' || directive == 'q' || directive == 'f';
    static_assert(text == isText<T>(), "a text for %s, %q and %f, a number for the others");
    if constexpr (text) {
        return static_cast<const char*>(value);
    } else if constexpr (std::is_pointer<T>::value) {
        static_assert(directive == 'a', "an address for %a only");
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (directive == 't' || directive == 'm') {
        return static_cast<uint64_t>(value);
    } else if constexpr (directive == 'a') {
        return static_cast<uintptr_t>(value);
    } else if constexpr (directive == 'd' || directive == 'c') {
        return static_cast<int32_t>(value);
    } else {
        return static_cast<uint32_t>(value);
    }
}

} // namespace detail

// Appends `form` with its values to `line`, and writes a line of the calling
// thread (returning its time) from them. The values follow the form, as
// detail::pass gives them. Called by line() and append(), which check them.
void appendValues(Line& line, const char* form, ...);
uint64_t writeValues(const char* form, ...);

namespace detail {
template <const char* Form, typename... Values, size_t... Index>
uint64_t writeAs(std::index_sequence<Index...>, Values... values) {
    return writeValues(Form, pass<directiveAt(Form, Index)>(values)...);
}
template <const char* Form, typename... Values, size_t... Index>
void appendAs(Line& to, std::index_sequence<Index...>, Values... values) {
    appendValues(to, Form, pass<directiveAt(Form, Index)>(values)...);
}
} // namespace detail

// Writes a line of the calling thread: `Form` (one of TraceWords.h) with its
// values, checked against it as the program compiles. Returns the line's
// time. Call it only while on() (or a snapshot of it) is true.
template <const char* Form, typename... Values> uint64_t line(Values... values) {
    static_assert(detail::directiveCount(Form) == sizeof...(Values),
                  "one value for each directive of the form");
    return detail::writeAs<Form>(std::index_sequence_for<Values...>(), values...);
}

// Appends `Form` with its values to a line being built by hand.
template <const char* Form, typename... Values> void append(Line& to, Values... values) {
    static_assert(detail::directiveCount(Form) == sizeof...(Values),
                  "one value for each directive of the form");
    detail::appendAs<Form>(to, std::index_sequence_for<Values...>(), values...);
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
