// A trace file read line by line in bounded memory, whatever its size or
// what it holds: the plugin's lines, the lines of another program, a line
// cut short, a run of NUL bytes (a file made sparse, or damaged).
#ifndef CERTIS_TOOLS_COMMON_TRACEFILE_H
#define CERTIS_TOOLS_COMMON_TRACEFILE_H

#include "tools/common/TraceLines.h"

#include <stdint.h>

#include <functional>
#include <string>

struct TraceFileCounts {
    uint64_t bytes = 0;
    uint64_t lines = 0;   // the trace's lines
    uint64_t foreign = 0; // lines that are not the trace's, passed over
    bool lastCut = false; // the last line has no newline: cut short
};

// No line of the plugin's is longer (CAP_TRACE_LINE_BYTES); one that is
// longer is not the plugin's, and only its start is kept to be read.
const size_t traceLineKept = 4096;

// Calls `each` for every line of the trace in `path`, in order, and counts
// the others. False, with the system's reason in `why`, when the file
// cannot be read.
bool readTraceFile(const std::string& path, const std::function<void(const TraceLine&)>& each,
                   TraceFileCounts& counts, std::string& why);

#endif
