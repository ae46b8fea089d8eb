// Win32 back end of platform/Identity.h.
#include "platform/Identity.h"
#include "platform/win32/SearchWin32.h"
#include "platform/win32/Win32.h"

namespace platform {

unsigned long systemThreadNumber() {
    return GetCurrentThreadId();
}

unsigned long processNumber() {
    return GetCurrentProcessId();
}

CERTIS_RARELY bool programPath(char* buffer, size_t size) {
    return win32::moduleFileUtf8(nullptr, buffer, size);
}

CERTIS_RARELY bool ownModulePath(char* buffer, size_t size) {
    return modulePath(win32::thisModule(), buffer, size);
}

} // namespace platform
