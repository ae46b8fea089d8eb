// The trace's times in an integrator's words: the microseconds since the
// trace opened as seconds, durations, how often, and the date and time in
// UTC that a moment of the trace was, from the first line's
// ("at 2027-01-04T16:44:32.263Z").
#ifndef CERTIS_TOOLS_READTRACE_TRACETIME_H
#define CERTIS_TOOLS_READTRACE_TRACETIME_H

#include <stdint.h>

#include <string>

namespace readtrace {

// "0.812 s": a moment of the trace, since it opened.
std::string traceSeconds(uint64_t us);

// "350 us", "12 ms", "5.0 s", "3 min 20 s": how long something took.
std::string duration(uint64_t us);

// "once", "twice", "3 times".
std::string times(uint64_t count);

// The UTC time `us` after `startUtc` (ISO 8601, as the first line gives
// it), in the same form; empty when `startUtc` is not such a time.
std::string utcAfter(const std::string& startUtc, uint64_t us);

// "0.812 s (2027-01-04T16:44:33.075Z)": the moment, and as UTC where known.
std::string moment(const std::string& startUtc, uint64_t us);

} // namespace readtrace

#endif
