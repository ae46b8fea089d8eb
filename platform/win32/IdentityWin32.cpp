// Win32 back end of platform/Identity.h.
#include "platform/Identity.h"
#include "platform/win32/Win32.h"

namespace platform {

unsigned long systemThreadNumber() {
    return GetCurrentThreadId();
}

unsigned long processNumber() {
    return GetCurrentProcessId();
}

} // namespace platform
