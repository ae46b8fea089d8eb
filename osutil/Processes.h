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

// Called about every 100 ms while runProgram waits, with the milliseconds
// since the program started. False ends the program at once, as if its time
// were up.
typedef bool (*WaitTick)(void* context, unsigned elapsedMs);

struct RunOptions {
    unsigned timeoutMs = 0;
    // Gets all the program writes to standard output and standard error,
    // merged, as it comes; `tick` is called while it waits. Either may be
    // null; both get `context`.
    OutputSink sink = nullptr;
    WaitTick tick = nullptr;
    void* context = nullptr;
    // Also ends every process the program started, which may hold on to its
    // output, once it has ended or its time is up: on Windows all of a job
    // object of its own (where the system lets it make one), elsewhere its
    // process group.
    bool endDescendants = false;
};

// Runs the program at the path arguments[0] with `arguments` (null-ended,
// arguments[0] included; UTF-8), this process's environment and current
// folder, and no standard input. Reads its output until it has ended, not
// until every copy of its output handle is closed: a process it started
// may keep one. Returns its exit code (128 + the signal for one ended by a
// signal), -1 when it could not start (on Windows also when its path is
// MAX_PATH long or longer, which CreateProcess does not take), or
// runTimedOut when it ran out of time, in which case it is killed.
const int runTimedOut = -2;
int runProgram(const char* const* arguments, const RunOptions& options);

// runProgram with a time limit and a sink only.
int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context);

// Whether the process with the system's id `id` has ended (or never was),
// waiting up to `waitMs` for it to.
bool processEnded(unsigned long id, unsigned waitMs);

// How a program that runProcess ran ended, for messages: "exit code 3",
// "exception 0xC0000005" (Windows) or "signal 11" (elsewhere).
std::string exitCodeText(int exitCode);

// Makes a crash end this process at once, without a dialog, a debugger or a
// report: on Windows with the exception's code as its exit code; elsewhere by
// its signal, as usual. For a process that calls code it does not trust.
void endQuietlyOnCrash();

// What a crash tells: the exception's code (Windows) or the signal
// (elsewhere), as text too, and the file of the module whose code faulted,
// where known.
struct Crash {
    unsigned long code = 0;
    // "exception 0xC0000005, an access violation" or "signal 11 (SIGSEGV)".
    char text[64] = {0};
    char module[4096] = {0}; // UTF-8; empty when unknown
};

// Makes a crash call `report` on the thread that crashed, then end the
// process at once with `exitCode`, without a dialog, a debugger or a report
// of the system's. For a program that runs code it does not trust and must
// say where a crash came from. `report` runs in a signal handler (POSIX) or
// on a stack that may have run out: it may allocate nothing, and should only
// compare and copy what was prepared before and write it with
// writeCrashReport.
void reportCrashes(void (*report)(const Crash& crash), int exitCode);

// Writes `text` (UTF-8) to standard error at once, allocating nothing: for
// a crash report.
void writeCrashReport(const char* text);

// Ends the process at once with `code`, running nothing of it any more: no
// exit handlers, no module notifications (so it works while another thread
// holds the loader's lock).
[[noreturn]] void terminateProcess(int code);

} // namespace osutil

#endif
