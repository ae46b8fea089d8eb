// Win32 back end of platform/Search.h. findLibrary: the search of the Win32
// back end with a watch, for the tools only (see SearchWin32.h).
#include "platform/win32/SearchWin32.h"
#include "platform/Search.h"
#include "platform/win32/TextWin32.h"

#include <new>

namespace platform {

namespace win32 {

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
