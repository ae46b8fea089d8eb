// The thin operating-system seam. One contract, one back end per platform
// (PlatformWin32.cpp, PlatformPosix.cpp) with identical function names.
// Nothing outside this folder includes <windows.h> or <dlfcn.h>.
#ifndef CERTIS_PLATFORM_PLATFORM_H
#define CERTIS_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace platform {

// An opaque handle of a loaded module; null means none.
typedef void* ModuleHandle;

// Finds a module that is already loaded in the process by its file name.
// Never loads anything and keeps no reference. Does not block. Returns null
// when no such module is loaded.
ModuleHandle findLoadedModule(const char* fileName);

// Resolves an exported symbol. Does not block. Returns null when `module` is
// null or the name is not exported.
void* resolveSymbol(ModuleHandle module, const char* name);

// Loads a library with the platform's search rules (a bare file name is
// searched; a path is used as given), adding one reference. May block while
// the library initialises. Returns null on failure.
ModuleHandle loadLibrary(const char* path);

// Drops one reference taken by loadLibrary. Null is ignored.
void freeLibrary(ModuleHandle module);

// Milliseconds since system start, 32 bits, wrapping. Does not block.
uint32_t tickCount();

// CPU time the whole process has used so far, in milliseconds.
double processCpuMs();

// Blocks the calling thread for about `milliseconds`.
void sleepMs(uint32_t milliseconds);

// An auto-reset wake-up signal: one waiter, any number of signallers.
struct WakeSignal;

// Returns a new, unsignalled WakeSignal, or null when none can be made.
WakeSignal* createWakeSignal();

// Destroys a signal nobody waits on. Null is ignored.
void destroyWakeSignal(WakeSignal* signal);

// Sets the signal, ending a current wait or the next one. Does not block.
void raiseWakeSignal(WakeSignal* signal);

// Blocks until the signal is set or `milliseconds` have passed, whichever
// comes first, and clears it. Returns true when the signal ended the wait.
bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds);

// Writes the directory of the running executable, without a trailing
// separator, into `buffer`. Returns false if it does not fit or is unknown.
bool executableDirectory(char* buffer, size_t size);

// Creates a directory; true if it exists afterwards. Does not block long.
bool makeDirectory(const char* path);

// Moves `from` to `to`, replacing `to` if it exists; true on success.
bool replaceFile(const char* from, const char* to);

// Resource counts of the whole process, for leak checks. Each returns -1
// when the platform cannot tell.
long threadCount(); // threads now running in the process
long handleCount(); // open handles (Windows) or file descriptors
long heapInUse();   // bytes the C heap holds for the program, roughly

// Writes the path of `relative`, given with '/' separators, inside the
// directory of the running executable. Returns false if it does not fit.
bool pathBesideExecutable(const char* relative, char* buffer, size_t size);

// The platform's path separator, as a one-character string.
extern const char* const pathSeparator;

} // namespace platform

#endif
