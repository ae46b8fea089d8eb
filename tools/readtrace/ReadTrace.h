// certis-capture --read-trace FILE: reads the plugin's trace (CERTIS_TRACE)
// of a host in the field and tells, in an integrator's words, what happened
// in its last run: which build and files, where the reader library was
// found or why not, the host's calls that failed, what is still under way,
// the callbacks, the images and the states; then a verdict and what to do.
// In the lines of --check's report (tools/common/ReportLines.h), as text or
// JSON, with its exit codes.
#ifndef CERTIS_TOOLS_READTRACE_READTRACE_H
#define CERTIS_TOOLS_READTRACE_READTRACE_H

#include <string>

struct ReadTraceOptions {
    std::string file;
    bool json = false;
    bool quiet = false;
};

// The exit code when the file cannot be read: certis-capture's for a set-up
// that fails (a file missing).
const int traceUnreadableExitCode = 6;

// Reads the trace and prints what it tells. Its exit code: 0 when nothing
// failed, 7 when something did, 9 when nothing did but something cannot be
// known from the trace (--check's codes), or traceUnreadableExitCode.
int runReadTrace(const ReadTraceOptions& options);

#endif
