// findLibrary: the search of the Win32 back end with a watch, for the tools
// only (see SearchWin32.h).
#include "platform/SearchWin32.h"
#include "platform/Platform.h"
#include "platform/TextWin32.h"

#include <new>

namespace platform {

namespace win32 {

// Tells the observer about a place, with the path in UTF-8, and returns its
// answer. A path that has no UTF-8 form cannot be told (nor handed out by
// findLibrary): the search then goes on.
CERTIS_RARELY bool tell(const Watch& watch, SearchPlace place, const WideText& candidate,
                        bool found) {
    if (watch.observer == nullptr)
        return false;
    const size_t needed = win32::toUtf8(candidate.get(), candidate.size(), nullptr, 0);
    char* text = needed != 0 ? new (std::nothrow) char[needed] : nullptr;
    bool goOn = true;
    if (text != nullptr && candidate.toUtf8(text, needed))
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
    if (name == nullptr || buffer == nullptr || size == 0 || !wideName.assignUtf8(name) ||
        !isBareName(wideName.get()))
        return false;
    // Another process's folders must be absolute, as the search's own are.
    if (folders != nullptr &&
        ((folders->executableFolder != nullptr &&
          (!watch.executableFolder.assignUtf8(folders->executableFolder) ||
           !isAbsolute(watch.executableFolder.get(), watch.executableFolder.size()))) ||
         (folders->systemFolder != nullptr &&
          (!watch.systemFolder.assignUtf8(folders->systemFolder) ||
           !isAbsolute(watch.systemFolder.get(), watch.systemFolder.size())))))
        return false;
    return findWide<true>(wideName, found, &watch) && found.toUtf8(buffer, size);
}

} // namespace platform
