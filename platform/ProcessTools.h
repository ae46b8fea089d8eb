// The operating-system seam of the tests, the benchmarks and the tools: the
// process's own resources, files and folders. One contract, one back end per
// platform (ProcessToolsWin32.cpp, ProcessToolsPosix.cpp) and a file for
// what both share. The plugin never links it.
#ifndef CERTIS_PLATFORM_PROCESSTOOLS_H
#define CERTIS_PLATFORM_PROCESSTOOLS_H

#include "platform/Platform.h"

#include <stddef.h>
#include <stdio.h>

#include <string>

namespace platform {

// CPU time the whole process has used so far, in milliseconds; negative when
// the platform gives no figure.
double processCpuMs();

// Paths here are UTF-8. On Windows every call converts them to UTF-16 for
// the system and back, with no fixed limit on their length.

// The full path of the running executable. False when it is unknown.
bool executablePath(std::string& path);

// The folder of the running executable, without a trailing separator.
// False when it is unknown.
bool executableDirectory(std::string& path);

// The path of `relative`, given with '/' separators, in the folder of the
// running executable. False when this program cannot read its own path:
// there is no fallback to a relative name, which would be looked up in the
// current folder.
bool besideExecutable(const std::string& relative, std::string& path);

// The full path of a loaded module's file. False when it is unknown.
bool modulePath(ModuleHandle module, std::string& path);

// The full path of the loaded module whose image holds `address`. False when
// no module holds it.
bool modulePathAt(const void* address, std::string& path);

// Writes the return addresses of the calling thread's stack, innermost first
// (this function's caller at index 0), as the platform's own unwinder finds
// them, into `frames`. Returns how many, at most `capacity`.
size_t captureStack(void** frames, size_t capacity);

// fopen and remove for UTF-8 paths.
FILE* openFile(const char* path, const char* mode);
bool removeFile(const char* path);

// Creates a directory; true if it exists afterwards. Does not block long.
bool makeDirectory(const char* path);

// Moves `from` to `to`, replacing `to` if it exists; true on success.
bool replaceFile(const char* from, const char* to);

// Writes UTF-8 `text` to `stream` and flushes it. A Windows console gets it
// as UTF-16, so that it shows every character whatever its code page;
// anything else (a pipe, a file) gets the UTF-8 bytes.
void writeText(FILE* stream, const std::string& text);

#if defined(_WIN32)
// UTF-16 text, such as the arguments of wmain, as UTF-8; "" when it holds a
// lone surrogate.
std::string fromUtf16(const wchar_t* text);
#endif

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

// The operating system's own text for why the last loadLibrary of `path`
// on this thread failed: on Windows FormatMessage of GetLastError, with "%1"
// replaced by `path` and the error number after it; elsewhere dlerror. Call
// it right after the failure. False when there is no text.
bool lastLoadError(const char* path, std::string& text);

// The system folder (System32 as this process sees it). False where there
// is none (not Windows).
bool systemDirectory(std::string& path);

// Sets an environment variable of the process, as the system sees it: for
// the programs this process starts and the plugin's search of PATH (the C
// runtime's getenv may keep its own copy).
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
