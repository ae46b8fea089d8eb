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
void errorNumber(DWORD error, char* buffer);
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

// The search, in UTF-16. The full path of the first file found is left in
// `found`. In this process (`other` false) the added folders are searched by
// the loader, by a real load: a module it loads is the one this search
// loads, left in `loaded`, and the search ends there. Without a watch, or
// with one that does not go on, it ends at the first file. Returns whether a
// file was found.
template <bool other>
CERTIS_RARELY bool searchWide(const WideText& name, WideText& found, HMODULE& loaded,
                              const Watch* watch, const OtherProcess* given) {
    WideText candidate, folder;
    bool any = false;
    loaded = nullptr;
    // Tells a place; true when the search ends there.
    auto told = [&](SearchPlace place, Finding finding, const WideText* path,
                    const char* detail = nullptr) -> bool {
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
    };
    auto inspect = [&](SearchPlace place, const wchar_t* in, size_t length) -> bool {
        const int present = fileInFolder(in, length, name, candidate);
        if (present < 0)
            return told(place, Finding::NoFolder, nullptr);
        // Only a watch is told the architecture: the search ends at the file
        // either way, as the host's own search would.
        return told(place,
                    present == 0 ? Finding::Nothing
                    : watch != nullptr && ofOtherMachine(candidate.get())
                        ? Finding::OtherArchitecture
                        : Finding::Found,
                    &candidate);
    };

    // 1. A module of that name already loaded: the loader would reuse it.
    HMODULE module = GetModuleHandleW(name.get());
    if (module != nullptr && moduleFileName(module, candidate)) {
        if (told(SearchPlace::Loaded, Finding::Found, &candidate))
            return any;
    } else if (told(SearchPlace::Loaded, Finding::Nothing, &name)) {
        return any;
    }

    // 2. The executable's folder.
    if (other && given->executableFolder.size() > 0) {
        if (inspect(SearchPlace::ExecutableFolder, given->executableFolder.get(),
                    given->executableFolder.size()))
            return any;
    } else if (moduleFolder(nullptr, folder) &&
               inspect(SearchPlace::ExecutableFolder, folder.get(), folder.size())) {
        return any;
    }

    // 3. The folder set by SetDllDirectoryW, and 4. the folders added by
    // AddDllDirectory, which a bare-name load of the process searches too.
    if constexpr (!other) {
        const int set = dllDirectory(folder);
        if (set == 0)
            told(SearchPlace::DllDirectory, Finding::NoFolder, nullptr);
        else if (set < 0)
            told(SearchPlace::DllDirectory, Finding::Skipped, &folder);
        else if (inspect(SearchPlace::DllDirectory, folder.get(), folder.size()))
            return any;
        // No call lists the added folders, so the loader itself searches
        // them, by a real load: the module it gives is run and resolved, as
        // any other thread may be given it. Its search covers the
        // executable's folder, searched before, the added folders and the
        // system folder, which come next in this order: whatever it loads is
        // what this search would load next. A library of another
        // architecture there, or one it cannot load, it passes over. Its
        // search of the added folders takes in the folder set by
        // SetDllDirectoryW too, and a relative one from the current folder:
        // then it is not asked at all.
        if (set < 0) {
            told(SearchPlace::AddedDllDirectory, Finding::NotSearched, nullptr);
        } else if (!searchFlagsSupported()) {
            told(SearchPlace::AddedDllDirectory, Finding::NoFolder, nullptr);
        } else {
            module = LoadLibraryExW(name.get(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            const DWORD error = GetLastError();
            if (module != nullptr) {
                loaded = module;
                if (!moduleFileName(module, candidate))
                    candidate.append(name.get(), name.size());
                const bool system =
                    systemFolder(&GetSystemDirectoryW, folder) && inFolder(candidate, folder);
                if (system)
                    told(SearchPlace::AddedDllDirectory, Finding::Nothing, &name);
                told(system ? SearchPlace::SystemFolder : SearchPlace::AddedDllDirectory,
                     Finding::Found, &candidate);
                return true;
            }
            if (error == ERROR_MOD_NOT_FOUND || watch == nullptr) {
                told(SearchPlace::AddedDllDirectory, Finding::Nothing, &name);
            } else {
                char why[20];
                errorNumber(error, why);
                told(SearchPlace::AddedDllDirectory, Finding::LoaderFailed, &name, why);
            }
        }
    } else {
        // Another process's: told, so that the report says they are unknown.
        told(SearchPlace::OtherProcessFolders, Finding::NoFolder, nullptr);
    }

    // 5. and 6. The system folder and the Windows folder.
    if (other && given->systemFolder.size() > 0) {
        if (inspect(SearchPlace::SystemFolder, given->systemFolder.get(),
                    given->systemFolder.size()))
            return any;
    } else if (systemFolder(&GetSystemDirectoryW, folder) &&
               inspect(SearchPlace::SystemFolder, folder.get(), folder.size())) {
        return any;
    }
    if (systemFolder(&GetWindowsDirectoryW, folder) &&
        inspect(SearchPlace::WindowsFolder, folder.get(), folder.size()))
        return any;

    // 7. In place of the current folder, which a bare-name load would search
    // here: the folder of the host library the plugin registered with (a
    // Java host's program is java.exe, its application's folder often only
    // the current one), then the plugin's own.
    if constexpr (!other) {
        HMODULE host = registeredHostLibrary();
        if (host == nullptr || !moduleFolder(host, folder)) {
            told(SearchPlace::HostLibraryFolder, Finding::NoFolder, nullptr);
        } else if (inspect(SearchPlace::HostLibraryFolder, folder.get(), folder.size())) {
            return any;
        }
        if (moduleFolder(thisModule(), folder) &&
            inspect(SearchPlace::PluginFolder, folder.get(), folder.size()))
            return any;
    } else {
        // Another process's, as given; one not given is told without a path.
        if (inspect(SearchPlace::HostLibraryFolder, given->hostLibraryFolder.get(),
                    given->hostLibraryFolder.size()) ||
            inspect(SearchPlace::PluginFolder, given->pluginFolder.get(),
                    given->pluginFolder.size()))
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

} // namespace win32
} // namespace platform

#endif
