// The Win32 back end's search for a library by file name, which loadLibrary
// runs (ModuleWin32.cpp) and findLibrary, which only the tools call, runs with
// a watch (SearchWin32.cpp). findLibrary is in a file of its own so that the
// DLL, which never calls it, never links it: on x64 the unwind table would
// keep all of it in the DLL, unused.
#ifndef CERTIS_PLATFORM_WIN32_SEARCHWIN32_H
#define CERTIS_PLATFORM_WIN32_SEARCHWIN32_H

#include "platform/Search.h"
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/Win32.h"

#include <stddef.h>

namespace platform {
namespace win32 {

// The helpers of the search, in ModuleWin32.cpp.
bool isSeparator(wchar_t c);
// The same units (no library call: the DLL imports none for it).
bool sameText(const WideText& a, const WideText& b);
bool isBareName(const wchar_t* path);
// "C:\..." or "\\server\..." (also "\\?\..."): a path that does not depend
// on the current folder or the current drive.
bool isAbsolute(const wchar_t* path, size_t length);
bool isFile(const wchar_t* path);
// The file of a loaded module (null: the executable), however long.
bool moduleFileName(HMODULE module, WideText& name);
// The folder of a loaded module's file (null: the executable), without a
// trailing separator.
bool moduleFolder(HMODULE module, WideText& folder);
// The absolute folder the process set with SetDllDirectoryW; false when
// there is none.
bool dllDirectory(WideText& folder);
// The full path of the file that a search of the folders the process added
// with AddDllDirectory (and set with SetDllDirectoryW) finds for `name`,
// without running it; false when it finds none or this Windows lacks those
// folders.
bool fileInAddedFolders(const WideText& name, WideText& path);
// The host library the plugin registered with (null: none), and the module
// that holds this code.
HMODULE registeredHostLibrary();
HMODULE thisModule();
// A folder from GetSystemDirectoryW or GetWindowsDirectoryW.
bool systemFolder(UINT(WINAPI* get)(LPWSTR, UINT), WideText& folder);
// An environment variable's value; false when it is not set or empty (in
// EnvironmentWin32.cpp).
bool environmentVariable(const wchar_t* name, WideText& value);
// Puts `name` in `folder` into `candidate` and tells whether that file is
// there: 1 it is, 0 it is not, -1 there is no such folder.
int fileInFolder(const wchar_t* folder, size_t folderLength, const WideText& name,
                 WideText& candidate);

// What findLibrary adds to the search that loadLibrary runs: an observer of
// every place, and folders of another process. loadLibrary's search is the
// instantiation without it, so that none of this is in its code.
struct Watch {
    SearchObserver observer;
    void* context;
    // Searching as another process would: the folders it set by
    // SetDllDirectoryW or added by AddDllDirectory cannot be read from here,
    // and are told as one place without a path (OtherProcessFolders); its
    // host library's and plugin's folders are the ones given.
    bool otherProcess = false;
    WideText executableFolder; // empty: this process's own
    WideText systemFolder;
    WideText hostLibraryFolder; // with otherProcess; empty: none
    WideText pluginFolder;      // with otherProcess; empty: none
};

// Tells the observer about a place, with the path in WTF-8, and returns its
// answer (in SearchWin32.cpp, with findLibrary).
bool tell(const Watch& watch, SearchPlace place, const WideText& candidate, bool found);

// Where the search puts the path of each place it tries: without a watch,
// straight into the result; with one, a text of its own, since the search may
// go on past the first file, which must stay in the result.
template <bool watched> struct Candidate {
    explicit Candidate(WideText& found) : text(found) {}
    WideText& text;
};
template <> struct Candidate<true> {
    explicit Candidate(WideText&) : text(own) {}
    WideText own;
    WideText& text;
};

// The search of findLibrary, in UTF-16: the full path of the first file found
// is left in `found`. Without a watch it ends at that file; with one it goes
// on while the observer asks it to.
template <bool watched>
CERTIS_RARELY bool findWide(const WideText& name, WideText& found, const Watch* watch) {
    Candidate<watched> place(found);
    WideText& candidate = place.text;
    bool any = false; // with a watch: a file was found, and kept in `found`
    // Whether the search ends after a place.
    auto settled = [&](SearchPlace where, bool present) -> bool {
        if constexpr (watched) {
            if (present && !any) {
                found.setSize(0);
                any = found.append(candidate.get(), candidate.size());
                if (!any)
                    return true; // out of memory: nothing to report
            }
            return !tell(*watch, where, candidate, present) && present;
        } else {
            (void)where;
            return present;
        }
    };
    // What the search answers once it ended at a place.
    auto ended = [&]() { return any || !watched; };
    auto inspect = [&](SearchPlace where, const wchar_t* folder, size_t length) -> bool {
        const int present = fileInFolder(folder, length, name, candidate);
        return present >= 0 && settled(where, present == 1);
    };

    // 1. A module of that name already loaded: the loader would reuse it.
    HMODULE loaded = GetModuleHandleW(name.get());
    if (loaded != nullptr && moduleFileName(loaded, candidate)) {
        if (settled(SearchPlace::Loaded, true))
            return ended();
    } else if constexpr (watched) {
        candidate.setSize(0);
        if (candidate.append(name.get(), name.size()))
            settled(SearchPlace::Loaded, false);
    }
    const bool ownProcess = !watched || !watch->otherProcess;

    // 2. The executable's folder.
    WideText folder;
    if (watched && watch->executableFolder.size() > 0) {
        if (inspect(SearchPlace::ExecutableFolder, watch->executableFolder.get(),
                    watch->executableFolder.size()))
            return ended();
    } else if (moduleFolder(nullptr, folder) &&
               inspect(SearchPlace::ExecutableFolder, folder.get(), folder.size())) {
        return ended();
    }

    // 3. The folder set by SetDllDirectoryW, and 4. the folders added by
    // AddDllDirectory, which a bare-name load of the process searches too.
    if (ownProcess) {
        if (dllDirectory(folder) && inspect(SearchPlace::DllDirectory, folder.get(), folder.size()))
            return ended();
        if (fileInAddedFolders(name, candidate)) {
            if (settled(SearchPlace::AddedDllDirectory, true))
                return ended();
        } else if constexpr (watched) {
            candidate.setSize(0);
            if (candidate.append(name.get(), name.size()))
                settled(SearchPlace::AddedDllDirectory, false);
        }
    } else if constexpr (watched) {
        // Another process's: told, so that the report says they are unknown.
        candidate.setSize(0);
        settled(SearchPlace::OtherProcessFolders, false);
    }

    // 5. and 6. The system folder and the Windows folder.
    if (watched && watch->systemFolder.size() > 0) {
        if (inspect(SearchPlace::SystemFolder, watch->systemFolder.get(),
                    watch->systemFolder.size()))
            return ended();
    } else if (systemFolder(&GetSystemDirectoryW, folder) &&
               inspect(SearchPlace::SystemFolder, folder.get(), folder.size())) {
        return ended();
    }
    if (systemFolder(&GetWindowsDirectoryW, folder) &&
        inspect(SearchPlace::WindowsFolder, folder.get(), folder.size()))
        return ended();

    // 7. In place of the current folder, which a bare-name load would search
    // here: the folder of the host library the plugin registered with (a
    // Java host's program is java.exe, its application's folder often only
    // the current one), then the plugin's own.
    if (ownProcess) {
        HMODULE host = registeredHostLibrary();
        bool hostFolder = false;
        if (host != nullptr && moduleFolder(host, folder)) {
            hostFolder = true;
            if (inspect(SearchPlace::HostLibraryFolder, folder.get(), folder.size()))
                return ended();
        }
        WideText own;
        if (moduleFolder(thisModule(), own) && !(hostFolder && sameText(own, folder)) &&
            inspect(SearchPlace::PluginFolder, own.get(), own.size()))
            return ended();
    } else if constexpr (watched) {
        // Another process's, as given; one not given is told without a path.
        auto given = [&](SearchPlace where, const WideText& folder) -> bool {
            if (folder.size() > 0)
                return inspect(where, folder.get(), folder.size());
            candidate.setSize(0);
            settled(where, false);
            return false;
        };
        if (given(SearchPlace::HostLibraryFolder, watch->hostLibraryFolder) ||
            given(SearchPlace::PluginFolder, watch->pluginFolder))
            return ended();
    }

    // 8. Each absolute PATH entry, in order.
    WideText variable;
    if (!environmentVariable(L"PATH", variable))
        return any;
    const wchar_t* entry = variable.get();
    for (;;) {
        const wchar_t* end = entry;
        while (*end != L'\0' && *end != L';')
            ++end;
        const wchar_t* start = entry;
        size_t length = static_cast<size_t>(end - entry);
        if (length >= 2 && start[0] == L'"' && start[length - 1] == L'"') {
            ++start;
            length -= 2;
        }
        // Relative entries such as "." would search the current folder.
        if (isAbsolute(start, length)) {
            if (inspect(SearchPlace::PathEntry, start, length))
                return ended();
        } else if constexpr (watched) {
            candidate.setSize(0);
            if (length > 0 && candidate.append(start, length))
                settled(SearchPlace::SkippedPathEntry, false);
        }
        if (*end == L'\0')
            return any;
        entry = end + 1;
    }
}

} // namespace win32
} // namespace platform

#endif
