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

namespace {

CERTIS_RARELY bool pathOf(HMODULE module, char* buffer, size_t size) {
    win32::WideText name;
    return win32::moduleFileName(module, name) && name.toUtf8(buffer, size);
}

} // namespace

CERTIS_RARELY bool programPath(char* buffer, size_t size) {
    return pathOf(nullptr, buffer, size);
}

CERTIS_RARELY bool ownModulePath(char* buffer, size_t size) {
    HMODULE own = win32::thisModule();
    return own != nullptr && pathOf(own, buffer, size);
}

} // namespace platform
