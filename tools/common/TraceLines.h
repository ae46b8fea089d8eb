// The plugin's trace read back: its lines, and the forms of trace/TraceWords.h
// that each matches, in the words the plugin wrote them with.
#ifndef CERTIS_TOOLS_COMMON_TRACE_LINES_H
#define CERTIS_TOOLS_COMMON_TRACE_LINES_H

#include <stdint.h>
#include <string>
#include <vector>

struct TraceLine {
    uint64_t time = 0;        // microseconds since the trace opened
    unsigned long thread = 0; // the system's number of the thread
    std::string what;         // all after the time and the thread
};

// One line of a trace: a time, a thread and what; false for a line that is
// not the trace's (cut, or of another program).
bool parseTraceLine(const std::string& text, TraceLine& line);

// Every line of the trace text `text` that is the trace's, in order. A last
// line cut short is still read.
std::vector<TraceLine> parseTrace(const std::string& text);

// Whether `what` is `form` (one of trace/TraceWords.h), or with `prefix`
// begins with it; the values its directives stand for, as written, in
// `values` (a quoted text without its quotes, its escapes as written).
bool matchForm(const char* form, const std::string& what,
               std::vector<std::string>* values = nullptr, bool prefix = false);

// Whether `what` from `at` on begins with `form`; where the match ends in
// `end`. For a line built of several forms, one after another.
bool matchFormAt(const char* form, const std::string& what, size_t at, size_t& end,
                 std::vector<std::string>* values = nullptr);

#endif
