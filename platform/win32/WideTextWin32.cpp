// The members of WideText (WideTextWin32.h), out of line.
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/TextWin32.h"

#include <new>
#include <string.h>

namespace platform {
namespace win32 {

__attribute__((noinline)) CERTIS_RARELY void WideText::release() {
    if (text != local)
        delete[] text;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::reserve(size_t units) {
    if (units <= capacity)
        return true;
    if (units > longestUnits)
        return false;
    wchar_t* grown = new (std::nothrow) wchar_t[units];
    if (grown == nullptr)
        return false;
    memcpy(grown, text, (length + 1) * sizeof(wchar_t));
    release();
    text = grown;
    capacity = units;
    return true;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::append(const wchar_t* units, size_t count) {
    if (!reserve(length + count + 1))
        return false;
    memcpy(text + length, units, count * sizeof(wchar_t));
    setSize(length + count);
    return true;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::assignUtf8(const char* utf8) {
    const size_t needed = win32::toUtf16(utf8, nullptr, 0);
    if (needed == 0 || !reserve(needed) || win32::toUtf16(utf8, text, capacity) != needed)
        return false;
    setSize(needed - 1);
    return true;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::fill(Call call, const void* source) {
    // Doubling from MAX_PATH passes the longest path in a few steps.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD room = static_cast<DWORD>(capacity);
        const DWORD units = call(source, text, room);
        if (units == 0)
            return false;
        if (units < room) {
            setSize(units);
            return true;
        }
        if (!reserve(units > room ? units : 2 * capacity))
            return false;
    }
    return false;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::toUtf8(char* buffer, size_t size) const {
    const size_t needed = win32::toUtf8(text, length, buffer, size);
    return needed != 0 && needed <= size;
}

} // namespace win32
} // namespace platform
