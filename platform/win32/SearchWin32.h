// The Win32 back end's search for a library by file name: one
// implementation, which loadLibrary runs in this process (ModuleWin32.cpp),
// watched by the trace when it is on, and findLibrary runs as another process
// would, for the tools (SearchWin32.cpp). findLibrary is in a file of its own
// so that the DLL, which never calls it, never links its instantiation: on
// x64 the unwind table would keep all of it in the DLL, unused.
#ifndef CERTIS_PLATFORM_WIN32_SEARCHWIN32_H
#define CERTIS_PLATFORM_WIN32_SEARCHWIN32_H

#include "platform/Module.h"
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/Win32.h"

#include <stddef.h>

namespace platform {
namespace win32 {

// The helpers of the search, in ModuleWin32.cpp.
bool isSeparator(wchar_t c);
bool isBareName(const wchar_t* path);
// "C:\..." or "\\server\..." (also "\\?\..."): a path that does not depend
// on the current folder or the current drive.
bool isAbsolute(const wchar_t* path, size_t length);
bool isFile(const wchar_t* path);
// The file of a loaded module (null: the executable), however long.
bool moduleFileName(HMODULE module, WideText& name);
// The same in UTF-8 with its NUL, into `buffer`; false when it does not fit.
bool moduleFileUtf8(HMODULE module, char* buffer, size_t size);
// The folder of a loaded module's file (null: the executable), without a
// trailing separator.
bool moduleFolder(HMODULE module, WideText& folder);
// The folder the process set with SetDllDirectoryW, into `folder`: 1 an
// absolute one, -1 a relative one, 0 none.
int dllDirectory(WideText& folder);
// Whether this Windows has LoadLibraryEx's search flags (and AddDllDirectory).
bool searchFlagsSupported();
// The host library the plugin registered with (null: none), and the module
// that holds this code.
HMODULE registeredHostLibrary();
HMODULE thisModule();
// A folder from GetSystemDirectoryW or GetWindowsDirectoryW.
bool systemFolder(UINT(WINAPI* get)(LPWSTR, UINT), WideText& folder);
// Whether the file `path` lies right in `folder` (ASCII letters in any case).
bool inFolder(const WideText& path, const WideText& folder);
// An environment variable's value; false when it is not set or empty (in
// EnvironmentWin32.cpp).
bool environmentVariable(const wchar_t* name, WideText& value);
// Puts `name` in `folder` into `candidate` and tells whether that file is
// there: 1 it is, 0 it is not, -1 there is no such folder.
int fileInFolder(const wchar_t* folder, size_t folderLength, const WideText& name,
                 WideText& candidate);
// Whether the file is a PE image of another machine than this process's
// (in LoadFailureWin32.cpp); false when it is this one's or unreadable.
bool ofOtherMachine(const wchar_t* path);
// "error N" into `buffer` (at least 20 bytes).
// Returns its length.
size_t errorNumber(DWORD error, char* buffer);
// Tells `watch` why the load of `requested` failed, right after it: `file`
// is the file the search came to (empty: none), read for its machine and the
// libraries it imports (in LoadFailureWin32.cpp).
void tellFailure(const LoadWatch& watch, const char* requested, const WideText& file);

// Who watches the search: told of each place, with the path tried (null for a
// place without one) and, for LoaderFailed, why. Its answer for a file found:
// whether the search goes on past it (the tools' report of every copy).
struct Watch {
    bool (*tell)(void* context, SearchPlace place, Finding finding, const WideText* path,
                 const char* detail);
    void* context;
};

// Another process's folders, for the tools' search as a host's process would
// run it; an empty one is this process's own (the executable's, the system
// folder) or none (the host library's, the plugin's).
struct OtherProcess {
    WideText executableFolder;
    WideText systemFolder;
    WideText hostLibraryFolder;
    WideText pluginFolder;
};

// The folder of a place that lies in one (not the added folders, nor PATH)
// into `folder`: 1 there is one, 0 there is none, -1 it is relative (the
// folder set by SetDllDirectoryW). With `other`, another process's as given.
template <bool other>
CERTIS_RARELY int placeFolder(SearchPlace place, WideText& folder, const OtherProcess* given) {
    const WideText* chosen = nullptr;
    switch (place) {
    case SearchPlace::ExecutableFolder:
        if (!other || given->executableFolder.size() == 0)
            return moduleFolder(nullptr, folder) ? 1 : 0;
        chosen = &given->executableFolder;
        break;
    case SearchPlace::DllDirectory:
        return dllDirectory(folder);
    case SearchPlace::SystemFolder:
        if (!other || given->systemFolder.size() == 0)
            return systemFolder(&GetSystemDirectoryW, folder) ? 1 : 0;
        chosen = &given->systemFolder;
        break;
    case SearchPlace::WindowsFolder:
        return systemFolder(&GetWindowsDirectoryW, folder) ? 1 : 0;
    case SearchPlace::HostLibraryFolder:
        if constexpr (!other) {
            HMODULE host = registeredHostLibrary();
            return host != nullptr && moduleFolder(host, folder) ? 1 : 0;
        }
        chosen = &given->hostLibraryFolder;
        break;
    case SearchPlace::PluginFolder:
        if constexpr (!other)
            return moduleFolder(thisModule(), folder) ? 1 : 0;
        chosen = &given->pluginFolder;
        break;
    default:
        return 0;
    }
    folder.setSize(0);
    return chosen->size() > 0 && folder.append(chosen->get(), chosen->size()) ? 1 : 0;
}

// The search, in UTF-16. The full path of the first file found is left in
// `found`. In this process (`other` false) the added folders are searched by
// the loader, by a real load: a module it loads is the one this search
// loads, left in `loaded`, and the search ends there. Without a watch, or
// with one that does not go on, it ends at the first file. Returns whether a
// file was found.
template <bool other> class Search {
  public:
    Search(const WideText& name, WideText& found, const Watch* watch)
        : name(name), found(found), watch(watch) {}

    bool run(HMODULE& loaded, const OtherProcess* given) {
        loaded = nullptr;
        // 1. A module of that name already loaded: the loader would reuse it.
        HMODULE module = GetModuleHandleW(name.get());
        if (module != nullptr && moduleFileName(module, candidate)
                ? told(SearchPlace::Loaded, Finding::Found, &candidate)
                : told(SearchPlace::Loaded, Finding::Nothing, &name))
            return any;
        // 2. to 7.: the executable's folder; the folder set by
        // SetDllDirectoryW and the folders added by AddDllDirectory (of
        // another process: unknown); the system folder; the Windows folder;
        // in place of the current folder, which a bare-name load would search
        // here, the folder of the host library the plugin registered with (a
        // Java host's program is java.exe, its application's folder often
        // only the current one), then the plugin's own.
        static const SearchPlace order[] = {
            SearchPlace::ExecutableFolder,
            other ? SearchPlace::OtherProcessFolders : SearchPlace::DllDirectory,
            other ? SearchPlace::OtherProcessFolders : SearchPlace::AddedDllDirectory,
            SearchPlace::SystemFolder,
            SearchPlace::WindowsFolder,
            SearchPlace::HostLibraryFolder,
            SearchPlace::PluginFolder};
        bool relative = false; // the folder set by SetDllDirectoryW
        for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
            const SearchPlace place = order[i];
            if (other && i == 2)
                continue; // another process's own folders: told once
            if (!other && place == SearchPlace::AddedDllDirectory) {
                if (addedFolders(relative, loaded))
                    return true;
                continue;
            }
            const int got = placeFolder<other>(place, folder, given);
            relative = got < 0;
            if (got > 0 ? inspect(place, folder.get(), folder.size())
                        : told(place, got < 0 ? Finding::Skipped : Finding::NoFolder,
                               got < 0 ? &folder : nullptr))
                return any;
        }
        // 8. Each absolute PATH entry, in order.
        WideText variable;
        if (!environmentVariable(L"PATH", variable)) {
            told(SearchPlace::PathEntry, Finding::NoFolder, nullptr);
            return any;
        }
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
                    return any;
            } else if (watch != nullptr && length > 0) {
                candidate.setSize(0);
                if (candidate.append(start, length))
                    told(SearchPlace::PathEntry, Finding::Skipped, &candidate);
            }
            if (*end == L'\0')
                return any;
            entry = end + 1;
        }
    }

  private:
    // Tells a place; true when the search ends there.
    CERTIS_RARELY __attribute__((noinline)) bool
    told(SearchPlace place, Finding finding, const WideText* path, const char* detail = nullptr) {
        const bool present = finding == Finding::Found || finding == Finding::OtherArchitecture;
        if (present && !any) {
            found.setSize(0);
            any = found.append(path->get(), path->size());
            if (!any)
                return true; // out of memory: nothing to report
        }
        const bool goOn =
            watch != nullptr && watch->tell(watch->context, place, finding, path, detail);
        return present && !goOn;
    }

    // Looks for the file in a folder; true when the search ends there. Only a
    // watch is told the architecture: the search ends at the file either
    // way, as the host's own search would.
    CERTIS_RARELY __attribute__((noinline)) bool inspect(SearchPlace place, const wchar_t* in,
                                                         size_t length) {
        const int present = fileInFolder(in, length, name, candidate);
        if (present < 0)
            return told(place, Finding::NoFolder, nullptr);
        return told(place,
                    present == 0 ? Finding::Nothing
                    : watch != nullptr && ofOtherMachine(candidate.get())
                        ? Finding::OtherArchitecture
                        : Finding::Found,
                    &candidate);
    }

    // 4. The folders added by AddDllDirectory, which a bare-name load of the
    // process searches too. No call lists them, so the loader itself
    // searches them, by a real load: the module it gives is run and
    // resolved, as any other thread may be given it. Its search covers the
    // executable's folder, searched before, the added folders and the system
    // folder, which come next in this order: whatever it loads is what this
    // search would load next. A library of another architecture there, or
    // one it cannot load, it passes over. Its search of the added folders
    // takes in the folder set by SetDllDirectoryW too, and a relative one
    // from the current folder: then it is not asked at all. True when it
    // loaded the library, into `loaded`.
    CERTIS_RARELY bool addedFolders(bool relative, HMODULE& loaded) {
        if (relative || !searchFlagsSupported()) {
            told(SearchPlace::AddedDllDirectory,
                 relative ? Finding::NotSearched : Finding::NoFolder, nullptr);
            return false;
        }
        HMODULE module = LoadLibraryExW(name.get(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        const DWORD error = GetLastError();
        if (module == nullptr) {
            char why[20];
            errorNumber(error, why);
            told(SearchPlace::AddedDllDirectory,
                 error == ERROR_MOD_NOT_FOUND ? Finding::Nothing : Finding::LoaderFailed, &name,
                 why);
            return false;
        }
        loaded = module;
        if (!moduleFileName(module, candidate))
            candidate.append(name.get(), name.size());
        const bool system =
            systemFolder(&GetSystemDirectoryW, folder) && inFolder(candidate, folder);
        if (system)
            told(SearchPlace::AddedDllDirectory, Finding::Nothing, &name);
        told(system ? SearchPlace::SystemFolder : SearchPlace::AddedDllDirectory, Finding::Found,
             &candidate);
        return true;
    }

    const WideText& name;
    WideText& found;
    const Watch* watch;
    WideText candidate, folder;
    bool any = false; // a file was found, and kept in `found`
};

} // namespace win32
} // namespace platform

#endif
