// Win32 back end of platform/Search.h. findLibrary: the search of the Win32
// back end with a watch, for the tools only (see SearchWin32.h).
#include "platform/win32/SearchWin32.h"
#include "platform/Search.h"
#include "platform/win32/TextWin32.h"

#include <new>
#include <utility>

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

// What findLibrary's observer is told of a place: the path in WTF-8, every
// path having that form, so that every place is told; whether the file is
// there. Returns its answer.
CERTIS_RARELY bool tell(void* context, SearchPlace place, Finding finding, const WideText* path,
                        const char*) {
    const auto* watch = static_cast<const std::pair<SearchObserver, void*>*>(context);
    // A place without a folder is told only where the report names it:
    // another process's own folders, and its folders not given.
    if (watch->first == nullptr ||
        (finding == Finding::NoFolder && place != SearchPlace::OtherProcessFolders &&
         place != SearchPlace::HostLibraryFolder && place != SearchPlace::PluginFolder))
        return false;
    if (place == SearchPlace::PathEntry && finding == Finding::Skipped)
        place = SearchPlace::SkippedPathEntry;
    const wchar_t* units = path != nullptr ? path->get() : L"";
    const size_t length = path != nullptr ? path->size() : 0;
    const size_t needed = utf16ToWtf8(units, length, nullptr, 0);
    char* text = needed != 0 ? new (std::nothrow) char[needed] : nullptr;
    bool goOn = true;
    if (text != nullptr && utf16ToWtf8(units, length, text, needed) == needed)
        goOn = watch->first(watch->second, place, text,
                            finding == Finding::Found || finding == Finding::OtherArchitecture);
    delete[] text;
    return goOn;
}

namespace {

// The search as `other` would run it, its file into `buffer`. A frame of its
// own: with the other process's folders beside it, one frame would be past
// the size at which the stack must be probed (CMakeLists.txt).
CERTIS_RARELY __attribute__((noinline)) bool searchAs(const WideText& name,
                                                      const OtherProcess& other, const Watch& watch,
                                                      char* buffer, size_t size) {
    WideText found;
    HMODULE none = nullptr;
    Search<true> search(name, found, &watch);
    if (!search.run(none, &other))
        return false;
    const size_t needed = utf16ToWtf8(found.get(), found.size(), buffer, size);
    return needed != 0 && needed <= size;
}

} // namespace

} // namespace win32

using namespace win32;

CERTIS_RARELY bool findLibrary(const char* name, const SearchFolders* folders, char* buffer,
                               size_t size, SearchObserver observer, void* context) {
    WideText wideName;
    OtherProcess other;
    std::pair<SearchObserver, void*> watched(observer, context);
    const Watch watch = {&tell, &watched};
    if (name == nullptr || folders == nullptr || buffer == nullptr || size == 0 ||
        !assignWtf8(wideName, name) || !isBareName(wideName.get()))
        return false;
    if (!assignFolder(other.executableFolder, folders->executableFolder) ||
        !assignFolder(other.systemFolder, folders->systemFolder) ||
        !assignFolder(other.hostLibraryFolder, folders->hostLibraryFolder) ||
        !assignFolder(other.pluginFolder, folders->pluginFolder))
        return false;
    return searchAs(wideName, other, watch, buffer, size);
}

} // namespace platform
