// The process's environment, as the trace reads its settings. Back ends:
// win32/EnvironmentWin32.cpp, posix/EnvironmentPosix.cpp.
#ifndef CERTIS_PLATFORM_ENVIRONMENT_H
#define CERTIS_PLATFORM_ENVIRONMENT_H

#include <stddef.h>

namespace platform {

// The value of the environment variable `name`, in UTF-8 with its NUL, into
// `buffer`. Returns the bytes it takes with its NUL (more than `size` when it
// does not fit, and then nothing is written), or 0 when it is not set, empty
// or not text. Allocates nothing for a value of up to MAX_PATH units, and
// takes no lock of the process's.
size_t environmentValue(const char* name, char* buffer, size_t size);

} // namespace platform

#endif
