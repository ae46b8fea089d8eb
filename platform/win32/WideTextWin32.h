// UTF-16 text for the W calls of the Win32 back ends; its members are in
// WideTextWin32.cpp.
#ifndef CERTIS_PLATFORM_WIN32_WIDETEXTWIN32_H
#define CERTIS_PLATFORM_WIN32_WIDETEXTWIN32_H

#include "platform/win32/Win32.h"

#include <stddef.h>

namespace platform {
namespace win32 {

// UTF-16 text for the W calls. It lives in place up to MAX_PATH units, so
// that a search and a load by name allocate nothing in the usual case, and
// on the heap beyond, up to the longest path the system takes. Its members
// are kept out of line: inlined at every use they would double the DLL's
// code for paths.
class WideText {
  public:
    WideText() : text(local), capacity(inlineUnits), length(0) { local[0] = L'\0'; }
    ~WideText() { release(); }
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;

    const wchar_t* get() const { return text; }
    size_t size() const { return length; }
    // Units the buffer holds, its NUL included.
    size_t room() const { return capacity; }
    wchar_t* buffer() { return text; }
    void setSize(size_t units) {
        length = units;
        text[units] = L'\0';
    }

    // Room for `units` units, a NUL included, keeping the text. False when
    // memory runs out or it is past any path.
    bool reserve(size_t units);
    bool append(const wchar_t* units, size_t count);
    // False when `utf8` is not UTF-8 or memory runs out.
    bool assignUtf8(const char* utf8);
    // A copy in UTF-8 into `buffer`; false when it does not fit or has no
    // UTF-8 form.
    bool toUtf8(char* buffer, size_t size) const;

    // The text a system call writes into a buffer, however long: `call`
    // (of `source`) answers the units it wrote, without the NUL, when they
    // fit in `room`, and otherwise the room it needs, or, as
    // GetModuleFileNameW does, the room itself (then twice as much is
    // tried); 0 when it fails. The buffer grows until the text fits (it may
    // change between the calls). False when the call fails or it never fits.
    typedef DWORD (*Call)(const void* source, wchar_t* buffer, DWORD room);
    bool fill(Call call, const void* source);

  private:
    void release();

    static const size_t inlineUnits = MAX_PATH;
    static const size_t longestUnits = 32768; // the system's limit, and a NUL
    wchar_t local[inlineUnits];
    wchar_t* text;
    size_t capacity;
    size_t length;
};

} // namespace win32
} // namespace platform

#endif
