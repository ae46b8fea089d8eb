// The numbers the system and its debuggers give this process and its
// threads, as the trace writes them. Back ends: win32/IdentityWin32.cpp,
// posix/IdentityPosix.cpp. Neither takes a lock of the process's.
// (platform/Threads.h has the ids the product compares threads by.)
#ifndef CERTIS_PLATFORM_IDENTITY_H
#define CERTIS_PLATFORM_IDENTITY_H

#include <stddef.h>

namespace platform {

// The calling thread's number as the system and its debuggers show it
// (GetCurrentThreadId; the kernel's thread id on Linux). Does not block.
unsigned long systemThreadNumber();

// The process's number (its id). Does not block.
unsigned long processNumber();

// The full path of the process's program, and of the module that holds this
// code (the plugin's own file), in UTF-8 with its NUL, into `buffer`. False
// when unknown or when it does not fit. Do not block; may allocate for a
// path longer than MAX_PATH.
bool programPath(char* buffer, size_t size);
bool ownModulePath(char* buffer, size_t size);

} // namespace platform

#endif
