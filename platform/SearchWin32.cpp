// findLibrary: the search of the Win32 back end with a watch, for the tools
// only (see SearchWin32.h), and the tools' lossless text, WTF-8.
#include "platform/SearchWin32.h"
#include "platform/Platform.h"

#include <new>

namespace platform {

namespace win32 {

namespace {

bool isLead(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isTrail(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

CERTIS_RARELY size_t utf16ToWtf8(const wchar_t* text, size_t length, char* buffer,
                                 size_t capacity) {
    if (length > 0x7FFFFFFFu)
        return 0;
    // Counted first, then written when it fits, as toUtf8 does.
    size_t needed = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool write = pass == 1;
        if (write && needed + 1 > capacity)
            return needed + 1;
        size_t at = 0;
        for (size_t i = 0; i < length; ++i) {
            uint32_t value = static_cast<uint16_t>(text[i]);
            // A pair is the one character it stands for; a lone surrogate
            // is written as its own value.
            if (isLead(value) && i + 1 < length && isTrail(static_cast<uint16_t>(text[i + 1]))) {
                value = 0x10000 + ((value - 0xD800) << 10) +
                        (static_cast<uint16_t>(text[i + 1]) - 0xDC00);
                ++i;
            }
            unsigned char bytes[4];
            size_t count;
            if (value < 0x80) {
                bytes[0] = static_cast<unsigned char>(value);
                count = 1;
            } else if (value < 0x800) {
                bytes[0] = static_cast<unsigned char>(0xC0 | value >> 6);
                bytes[1] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                count = 2;
            } else if (value < 0x10000) {
                bytes[0] = static_cast<unsigned char>(0xE0 | value >> 12);
                bytes[1] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
                bytes[2] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                count = 3;
            } else {
                bytes[0] = static_cast<unsigned char>(0xF0 | value >> 18);
                bytes[1] = static_cast<unsigned char>(0x80 | (value >> 12 & 0x3F));
                bytes[2] = static_cast<unsigned char>(0x80 | (value >> 6 & 0x3F));
                bytes[3] = static_cast<unsigned char>(0x80 | (value & 0x3F));
                count = 4;
            }
            for (size_t k = 0; k < count; ++k, ++at)
                if (write)
                    buffer[at] = static_cast<char>(bytes[k]);
        }
        if (write)
            buffer[at] = '\0';
        needed = at;
    }
    return needed + 1;
}

CERTIS_RARELY size_t wtf8ToUtf16(const char* text, wchar_t* buffer, size_t capacity) {
    if (text == nullptr)
        return 0;
    size_t needed = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const bool write = pass == 1;
        if (write && needed > capacity)
            return needed;
        size_t at = 0;
        bool afterLead = false; // the last character was a lone lead surrogate
        const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
        while (*c != 0) {
            const unsigned char lead = *c;
            size_t length = 0;
            uint32_t value = 0;
            if (lead < 0x80) {
                length = 1;
                value = lead;
            } else if (lead >= 0xC2 && lead <= 0xDF) {
                length = 2;
                value = lead & 0x1F;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                length = 3;
                value = lead & 0x0F;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                length = 4;
                value = lead & 0x07;
            } else {
                return 0;
            }
            for (size_t k = 1; k < length; ++k) {
                if ((c[k] & 0xC0) != 0x80)
                    return 0; // also the NUL: a sequence cut short
                value = value << 6 | (c[k] & 0x3F);
            }
            // No overlong form, nothing past U+10FFFF, and no pair written
            // as two surrogates: each text has one form.
            if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
                value > 0x10FFFF || (afterLead && isTrail(value)))
                return 0;
            afterLead = isLead(value);
            if (value >= 0x10000) {
                if (write) {
                    buffer[at] = static_cast<wchar_t>(0xD800 + ((value - 0x10000) >> 10));
                    buffer[at + 1] = static_cast<wchar_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
                }
                at += 2;
            } else {
                if (write)
                    buffer[at] = static_cast<wchar_t>(value);
                ++at;
            }
            c += length;
        }
        if (write)
            buffer[at] = L'\0';
        needed = at + 1;
    }
    return needed;
}

namespace {

// `text` from WTF-8; false when it is not WTF-8 or memory runs out.
CERTIS_RARELY bool assignWtf8(WideText& text, const char* wtf8) {
    const size_t needed = wtf8ToUtf16(wtf8, nullptr, 0);
    if (needed == 0 || !text.reserve(needed) || wtf8ToUtf16(wtf8, text.buffer(), needed) != needed)
        return false;
    text.setSize(needed - 1);
    return true;
}

// A folder given in WTF-8 (null: none) into `folder`; false when it is not
// WTF-8 or not absolute, as the search's own folders are.
CERTIS_RARELY bool assignFolder(WideText& folder, const char* given) {
    return given == nullptr ||
           (assignWtf8(folder, given) && isAbsolute(folder.get(), folder.size()));
}

} // namespace

// Tells the observer about a place, with the path in WTF-8, and returns its
// answer: every path has that form, so every place is told.
CERTIS_RARELY bool tell(const Watch& watch, SearchPlace place, const WideText& candidate,
                        bool found) {
    if (watch.observer == nullptr)
        return false;
    const size_t needed = utf16ToWtf8(candidate.get(), candidate.size(), nullptr, 0);
    char* text = needed != 0 ? new (std::nothrow) char[needed] : nullptr;
    bool goOn = true;
    if (text != nullptr && utf16ToWtf8(candidate.get(), candidate.size(), text, needed) == needed)
        goOn = watch.observer(watch.context, place, text, found);
    delete[] text;
    return goOn;
}

} // namespace win32

using namespace win32;

CERTIS_RARELY bool findLibrary(const char* name, const SearchFolders* folders, char* buffer,
                               size_t size, SearchObserver observer, void* context) {
    WideText wideName, found;
    Watch watch;
    watch.observer = observer;
    watch.context = context;
    watch.otherProcess = folders != nullptr;
    if (name == nullptr || buffer == nullptr || size == 0 || !assignWtf8(wideName, name) ||
        !isBareName(wideName.get()))
        return false;
    if (folders != nullptr && (!assignFolder(watch.executableFolder, folders->executableFolder) ||
                               !assignFolder(watch.systemFolder, folders->systemFolder) ||
                               !assignFolder(watch.hostLibraryFolder, folders->hostLibraryFolder) ||
                               !assignFolder(watch.pluginFolder, folders->pluginFolder)))
        return false;
    if (!findWide<true>(wideName, found, &watch))
        return false;
    const size_t needed = utf16ToWtf8(found.get(), found.size(), buffer, size);
    return needed != 0 && needed <= size;
}

} // namespace platform
