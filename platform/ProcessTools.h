// The operating-system seam of the tests, the benchmarks and the tools: the
// process's own resources, files and folders. One contract, one back end per
// platform (ProcessToolsWin32.cpp, ProcessToolsPosix.cpp) and a file for
// what both share. The plugin never links it.
#ifndef CERTIS_PLATFORM_PROCESSTOOLS_H
#define CERTIS_PLATFORM_PROCESSTOOLS_H

#include "platform/Platform.h"

#include <stddef.h>

namespace platform {

// CPU time the whole process has used so far, in milliseconds; negative when
// the platform gives no figure.
double processCpuMs();

// Writes the full path of the running executable into `buffer`. Returns
// false if it does not fit or is unknown.
bool executablePath(char* buffer, size_t size);

// Writes the directory of the running executable, without a trailing
// separator, into `buffer`. Returns false if it does not fit or is unknown.
bool executableDirectory(char* buffer, size_t size);

// Writes the path of `relative`, given with '/' separators, inside the
// directory of the running executable. Returns false if it does not fit.
bool pathBesideExecutable(const char* relative, char* buffer, size_t size);

// Writes the full path of a loaded module's file into `buffer`. Returns
// false when it is unknown or does not fit.
bool modulePath(ModuleHandle module, char* buffer, size_t size);

// Writes the full path of the loaded module whose image holds `address` into
// `buffer`. Returns false when no module holds it or the path does not fit.
bool modulePathAt(const void* address, char* buffer, size_t size);

// Writes the return addresses of the calling thread's stack, innermost first
// (this function's caller at index 0), as the platform's own unwinder finds
// them, into `frames`. Returns how many, at most `capacity`.
size_t captureStack(void** frames, size_t capacity);

// Creates a directory; true if it exists afterwards. Does not block long.
bool makeDirectory(const char* path);

// Moves `from` to `to`, replacing `to` if it exists; true on success.
bool replaceFile(const char* from, const char* to);

// Resource counts of the whole process, for leak checks. Each returns -1
// when the platform cannot tell.
long threadCount(); // threads now running in the process
long handleCount(); // open handles (Windows) or file descriptors
long heapInUse();   // bytes the C heap holds for the program, roughly

// Ends the process at once with `code`, running nothing of it any more: no
// exit handlers, no module notifications (so it works while another thread
// holds the loader's lock).
[[noreturn]] void terminateProcess(int code);

// The platform's path separator, as a one-character string.
extern const char* const pathSeparator;

// --- For certis-capture --check and its tests ----------------------------

// Writes the operating system's own text for why the last loadLibrary of
// `path` on this thread failed: on Windows FormatMessage of GetLastError,
// with "%1" replaced by `path` and the error number after it; elsewhere
// dlerror. Call it right after the failure. False when there is no text.
bool lastLoadError(const char* path, char* buffer, size_t size);

// Writes the system folder (System32 as this process sees it) into
// `buffer`. False where there is none (not Windows) or it does not fit.
bool systemDirectory(char* buffer, size_t size);

// Sets an environment variable for the programs this process starts.
bool setEnvironment(const char* name, const char* value);

// Receives what a program started by runProcess writes.
typedef void (*OutputSink)(void* context, const char* data, size_t size);

// Runs the program at the path arguments[0] with `arguments` (null-ended,
// arguments[0] included), this process's environment and current folder, and
// no standard input. Passes all it writes to standard output and standard
// error, merged, to `sink`. Waits up to `timeoutMs` for it to end. Returns
// its exit code (128 + the signal for one ended by a signal), or -1 when it
// could not start or ran out of time, in which case it is killed.
int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context);

} // namespace platform

#endif
