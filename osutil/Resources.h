// What the process uses, for leak checks and measurements in the tests and
// the benchmarks: CPU time, thread, handle and heap counts, and the calling
// thread's stack. The plugin never links this library. One back end per
// platform (ResourcesWin32.cpp, ResourcesPosix.cpp).
#ifndef CERTIS_OSUTIL_RESOURCES_H
#define CERTIS_OSUTIL_RESOURCES_H

#include <stddef.h>

namespace osutil {

// CPU time the whole process has used so far, in milliseconds; negative when
// the platform gives no figure.
double processCpuMs();

// Resource counts of the whole process, for leak checks. Each returns -1
// when the platform cannot tell.
long threadCount(); // threads now running in the process
long handleCount(); // open handles (Windows) or file descriptors
long heapInUse();   // bytes the C heap holds for the program, roughly

// The thread-local slot the process would be given next (TlsAlloc on
// Windows, pthread_key_create elsewhere; taken and given back at once), for
// checks that a module which unloads leaves none behind; -1 when none is left.
long nextFreeTlsIndex();

// Writes the return addresses of the calling thread's stack, innermost first
// (this function's caller at index 0), as the platform's own unwinder finds
// them, into `frames`. Returns how many, at most `capacity`.
size_t captureStack(void** frames, size_t capacity);

} // namespace osutil

#endif
