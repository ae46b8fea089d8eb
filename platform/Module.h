// Modules: finding, loading and freeing libraries, their symbols, their files
// and versions. Back ends: win32/ModuleWin32.cpp, posix/ModulePosix.cpp.
//
// File names and paths are UTF-8. On Windows the back end hands them to the
// system's UTF-16 calls only: the 8-bit ones map what the code page lacks to
// look-alikes, such as '?' or, for U+FF3C, a real '\', which names another
// folder.
#ifndef CERTIS_PLATFORM_MODULE_H
#define CERTIS_PLATFORM_MODULE_H

#include <stddef.h>
#include <stdint.h>

namespace platform {

// An opaque handle of a loaded module; null means none.
typedef void* ModuleHandle;

// Finds a module that is already loaded in the process by its file name.
// Never loads anything and keeps no reference. Does not block. Returns null
// when no such module is loaded.
ModuleHandle findLoadedModule(const char* fileName);

// Resolves an exported symbol. Does not block. Returns null when `module` is
// null or the name is not exported.
void* resolveSymbol(ModuleHandle module, const char* name);

// The places a search for a library by bare file name looks at on Windows,
// in its order (docs/deploying.md, "Where the plugin finds the reader library").
enum class SearchPlace {
    Loaded,
    ExecutableFolder,
    DllDirectory,        // the folder set by SetDllDirectoryW
    AddedDllDirectory,   // the folders added by AddDllDirectory
    OtherProcessFolders, // both of another process, which cannot be read (the tools')
    SystemFolder,
    WindowsFolder,
    HostLibraryFolder, // the folder of the host library given to setHostLibrary
    PluginFolder,      // the folder of the module that holds this code
    PathEntry,
    SkippedPathEntry // a relative PATH entry (the tools')
};

// What a place held.
enum class Finding {
    Nothing,           // no such file there
    Found,             // the file, where the search ends
    OtherArchitecture, // the file, of another architecture: the search ends there too
    Skipped,           // a relative folder, never searched: its path is the folder
    NoFolder,          // the process has no such folder (none set, none registered)
    // The added folders, not searched: the folder set by SetDllDirectoryW is
    // relative, and the loader's search of them would search it too.
    NotSearched,
    LoaderFailed // the added folders: the loader found nothing it could load (detail: why)
};

// Why a load failed, as far as the file and the system tell.
enum class LoadFailure {
    NotFound,          // no file: `file` is the name or path asked for
    OtherArchitecture, // detail: the file's machine ("x64")
    NeedsLibrary,      // a library it imports is missing; detail: its name, null when unknown
    Other              // detail: the system's words ("error 1114: ...")
};

// Watches a load, for the trace: each place its search looks at, as it looks
// (Windows; `path` UTF-8, the file tried or, for Skipped, the folder; null for
// a place without one), and, when it fails, why, right after the failure.
struct LoadWatch {
    void (*searched)(void* context, SearchPlace place, Finding finding, const char* path,
                     const char* detail);
    void (*failed)(void* context, LoadFailure why, const char* file, const char* detail);
    void* context;
};

// Loads a library, adding one reference. A path with a folder in it must be
// absolute: a relative one is refused, since it would resolve against the
// current folder. A bare file name is searched: on Windows in the order of
// SearchPlace, never in the current folder nor through a relative folder;
// elsewhere by the dynamic loader's own rules. The library's own
// dependencies resolve from its folder (on Windows and the system folders).
// May block while the library initialises. Returns null on failure. `watch`,
// when not null, is told the search and the failure.
ModuleHandle loadLibrary(const char* path, const LoadWatch* watch = nullptr);

// Tells loadLibrary's search the host library the plugin registered with
// (null: none), whose folder it searches in place of the current folder. No
// reference is taken: the host library outlives the plugins it holds. Does
// not block. Windows only: elsewhere it does nothing.
void setHostLibrary(ModuleHandle module);

// Drops one reference taken by loadLibrary or referenceModuleAt. Null is
// ignored.
void freeLibrary(ModuleHandle module);

// Adds a reference to the loaded module whose image holds `address`, so that
// it stays mapped until freeLibrary drops it. Null when no module holds it
// (or, on POSIX, for the program itself). Does not block.
ModuleHandle referenceModuleAt(const void* address);

// The full path of a loaded module's file, in UTF-8 with its NUL, into
// `buffer`. False when it is unknown or does not fit. Does not block; may
// allocate for a path longer than MAX_PATH.
bool modulePath(ModuleHandle module, char* buffer, size_t size);

// The file version of a loaded module, from its version resource (four
// numbers, most significant first). False when it has none, and always on
// POSIX, where modules carry no version. Reads the mapped module: no file
// access, no allocation.
bool moduleFileVersion(ModuleHandle module, uint16_t version[4]);

} // namespace platform

#endif
