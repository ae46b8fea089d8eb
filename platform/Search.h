// The search for a library by file name, watched place by place: which file
// loadLibrary (platform/Module.h) would load, and where it looked. For the
// tools: the plugin never calls it, and its Win32 back end
// (win32/SearchWin32.cpp) is a file of its own so that the DLL never links
// it. Elsewhere (posix/SearchPosix.cpp) the dynamic loader keeps its search.
#ifndef CERTIS_PLATFORM_SEARCH_H
#define CERTIS_PLATFORM_SEARCH_H

#include "platform/Module.h"

#include <stddef.h>

namespace platform {

// Told of every place findLibrary looks at, with the full path it tried
// (the bare name, for an already loaded module and for the added folders,
// which cannot be listed, when none has the file; empty for a place that has
// no folder, such as another process's folders) and whether it is there.
// The path is WTF-8: UTF-8, but for a lone surrogate, which a Windows name
// may hold and UTF-8 has no form for, written as the three bytes of its
// value; so every place is told, whatever its name. Its answer for a place
// that has the file: true to go on to the places after it, false to end the
// search there, as loadLibrary's own search does.
typedef bool (*SearchObserver)(void* context, SearchPlace place, const char* candidate, bool found);

// Folders that findLibrary takes instead of this process's own, to search as
// another process would (absolute paths in WTF-8; null for none, and for the
// first two, this process's own). The folders that only that process knows,
// those it set with SetDllDirectoryW or added with AddDllDirectory, are told
// as OtherProcessFolders, with no path.
struct SearchFolders {
    const char* executableFolder;
    const char* systemFolder;
    const char* hostLibraryFolder; // the folder of its host library
    const char* pluginFolder;      // the folder its plugin is loaded from
};

// Finds the file that loadLibrary's search in another process (a host's)
// would load for the bare file name `name`, without loading anything: the
// places of SearchPlace in their order, with `folders` in place of that
// process's executable's, system, host library's and plugin's folders; the
// folders only that process knows, those it set with SetDllDirectoryW or
// added with AddDllDirectory, told as one place, OtherProcessFolders; a
// relative PATH entry as SkippedPathEntry. Never the current folder. Writes
// the full path of the first file found into `buffer`, in WTF-8, and returns
// true when there is one (false when it does not fit), also when the
// observer went on past it. False when `folders` is null: this process's own
// search asks the loader for the added folders, which loads what it finds
// there (loadLibrary's). Windows only: elsewhere it returns false and
// loadLibrary leaves the search to the dynamic loader.
bool findLibrary(const char* name, const SearchFolders* folders, char* buffer, size_t size,
                 SearchObserver observer, void* context);

// A buffer this long holds any path findLibrary finds: the longest path
// Windows takes, 32,767 UTF-16 units, as WTF-8 with its NUL.
const size_t longestPathBytes = 32767 * 3 + 1;

} // namespace platform

#endif
