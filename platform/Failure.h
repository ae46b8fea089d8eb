// Ending the process at once. Back ends: win32/FailureWin32.cpp,
// posix/FailurePosix.cpp.
#ifndef CERTIS_PLATFORM_FAILURE_H
#define CERTIS_PLATFORM_FAILURE_H

namespace platform {

// Ends the process at once, with `message` (one line, without its newline) on
// standard error and, on Windows, in the debugger's output: for a state the
// plugin must never be in, where going on would be worse. Does not return.
[[noreturn]] void failFast(const char* message);

} // namespace platform

#endif
