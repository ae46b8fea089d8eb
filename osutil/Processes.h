// Programs this process starts, its environment, and its end, for the tests
// and the tools; the plugin never links this library. One back end per
// platform (ProcessesWin32.cpp, ProcessesPosix.cpp).
#ifndef CERTIS_OSUTIL_PROCESSES_H
#define CERTIS_OSUTIL_PROCESSES_H

#include <stddef.h>

#include <string>

namespace osutil {

// Sets an environment variable of the process, as the system sees it: for
// the programs this process starts and the plugin's search of PATH (the C
// runtime's getenv may keep its own copy). UTF-8.
bool setEnvironment(const char* name, const char* value);

// Receives what a program started by runProcess writes.
typedef void (*OutputSink)(void* context, const char* data, size_t size);

// Runs the program at the path arguments[0] with `arguments` (null-ended,
// arguments[0] included; UTF-8), this process's environment and current
// folder, and no standard input. Passes all it writes to standard output and
// standard error, merged, to `sink`. Waits up to `timeoutMs` for it to end.
// Returns its exit code (128 + the signal for one ended by a signal), -1
// when it could not start (on Windows also when its path is MAX_PATH long or
// longer, which CreateProcess does not take), or runTimedOut when it ran out of time, in which
// case it is killed.
const int runTimedOut = -2;
int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context);

// How a program that runProcess ran ended, for messages: "exit code 3",
// "exception 0xC0000005" (Windows) or "signal 11" (elsewhere).
std::string exitCodeText(int exitCode);

// Makes a crash end this process at once, without a dialog, a debugger or a
// report: on Windows with the exception's code as its exit code; elsewhere by
// its signal, as usual. For a process that calls code it does not trust.
void endQuietlyOnCrash();

// Ends the process at once with `code`, running nothing of it any more: no
// exit handlers, no module notifications (so it works while another thread
// holds the loader's lock).
[[noreturn]] void terminateProcess(int code);

} // namespace osutil

#endif
