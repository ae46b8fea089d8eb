// One line of the trace, built on the stack: the time and the thread's
// number, then what the caller puts. What does not fit is cut, and the line
// ends in "...". No allocation, no lock. Every trace line is built with it,
// by the formatter of Trace.h or, for lines of their own shape, by hand.
#ifndef CERTIS_TRACE_TRACELINE_H
#define CERTIS_TRACE_TRACELINE_H

#include <stddef.h>
#include <stdint.h>

// The longest line, its newline included; a longer one is cut and ends in
// "...".
constexpr size_t CAP_TRACE_LINE_BYTES = 1024;

namespace trace {

// A time of the trace's clock (microseconds) kept in an object that lives on
// the stack: aligned as a pointer. 32-bit Windows aligns a 64-bit member to
// 8 bytes but a frame to 4 only, and every frame holding such an object
// would be realigned for it.
typedef uint64_t StackTime __attribute__((aligned(sizeof(void*))));

class Line {
  public:
    // A line of the calling thread at `now` (the trace's clock,
    // monotonicMicroseconds).
    explicit Line(uint64_t now);
    // A line told for another thread: a call of `thread` that began at `at`.
    Line(uint64_t at, unsigned long thread);

    Line& text(const char* value);
    Line& character(char c) {
        put(c);
        return *this;
    }
    Line& number(uint64_t value);
    Line& signedNumber(int64_t value);
    // 0x and the digits, without leading zeros.
    Line& hex(uint64_t value, bool upper);
    // A reader's code: 0xF000.
    Line& code(int32_t value) { return hex(static_cast<uint32_t>(value), true); }
    // An address: null, or 0x and its digits.
    Line& pointer(uintptr_t value) { return value == 0 ? text("null") : hex(value, false); }
    // A string of the host's, between quotes: printable ASCII as it is, but
    // for `"` and `\`, and every other byte as \xNN; at most 64 bytes, "..."
    // after the quote when there are more. Null is `null`.
    Line& quoted(const char* value);
    // A path (UTF-8) between quotes: as it is, but for control characters
    // and `"`, as \xNN.
    Line& path(const char* value);
    // The microseconds from `began` to the line's time.
    Line& since(uint64_t began);
    // Microseconds as whole milliseconds.
    Line& milliseconds(uint64_t microseconds);
    // The line's time (the trace's clock).
    uint64_t time() const { return when; }

    // Ends the line ("..." when it was cut, a newline and a NUL) and writes
    // it while the trace is on, after what the series of repeats hold back
    // (TraceRepeats.h).
    void send();
    // The same for a series' own lines.
    void sendAlone();
    // Ends it without writing it: for the output's own lines.
    void finish();
    const char* data() const { return buffer; }
    size_t size() const { return length; }

  private:
    void begin(uint64_t at, unsigned long thread);
    // One byte more, or the line cut. Out of line: every writer calls it.
    void put(char c);
    Line& digits(uint32_t value, int least);
    void escape(unsigned char c);
    // A hex digit of `value` (below 16).
    static char digit(unsigned value, bool upper);

    char buffer[CAP_TRACE_LINE_BYTES];
    size_t length;
    StackTime when;
    bool cut;
};

} // namespace trace

#endif
