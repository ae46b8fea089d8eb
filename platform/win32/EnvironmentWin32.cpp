// Win32 back end of platform/Environment.h.
#include "platform/Environment.h"
#include "platform/win32/SearchWin32.h"
#include "platform/win32/TextWin32.h"
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/Win32.h"

namespace platform {

namespace win32 {

// An environment variable's value; false when it is not set or empty.
CERTIS_RARELY bool environmentVariable(const wchar_t* name, WideText& value) {
    return value.fill(
        [](const void* source, wchar_t* buffer, DWORD room) {
            return GetEnvironmentVariableW(static_cast<const wchar_t*>(source), buffer, room);
        },
        name);
}

} // namespace win32

using namespace win32;

CERTIS_RARELY size_t environmentValue(const char* name, char* buffer, size_t size) {
    WideText wideName;
    WideText value;
    if (name == nullptr || !wideName.assignUtf8(name) ||
        !environmentVariable(wideName.get(), value))
        return 0;
    const size_t needed = win32::toUtf8(value.get(), value.size(), buffer, size);
    return needed;
}

} // namespace platform
