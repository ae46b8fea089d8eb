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

// The platform's path separator, as a one-character string.
extern const char* const pathSeparator;

} // namespace platform

#endif
