// Files, folders and the paths of modules, for the tests, the benchmarks and
// the tools; the plugin never links this library. One back end per platform
// (FilesWin32.cpp, FilesPosix.cpp) and what both share (FilesCommon.cpp).
//
// Paths here are UTF-8. On Windows they are WTF-8 (platform/win32/TextWin32.h):
// UTF-8 that may also hold a lone surrogate, which a Windows name may, so
// that a path the system gives comes back to it as the same units. Every call
// converts them to UTF-16 for the system and back, with no fixed limit on
// their length.
#ifndef CERTIS_OSUTIL_FILES_H
#define CERTIS_OSUTIL_FILES_H

#include "platform/Module.h"

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace osutil {

// The platform's path separator, as a one-character string.
extern const char* const pathSeparator;

// The full path of the running executable. False when it is unknown.
bool executablePath(std::string& path);

// The folder of the running executable, without a trailing separator.
// False when it is unknown.
bool executableDirectory(std::string& path);

// The path of `relative`, given with '/' separators, in the folder of the
// running executable. False when this program cannot read its own path:
// there is no fallback to a relative name, which would be looked up in the
// current folder.
bool besideExecutable(const std::string& relative, std::string& path);

// The full path of a loaded module's file. False when it is unknown.
bool modulePath(platform::ModuleHandle module, std::string& path);

// The full path of the loaded module whose image holds `address`. False when
// no module holds it.
bool modulePathAt(const void* address, std::string& path);

// fopen and remove for UTF-8 paths.
FILE* openFile(const char* path, const char* mode);
bool removeFile(const char* path);

// Creates a directory; true if it exists afterwards. Does not block long.
// When it fails and `reason` is not null, writes the system's reason there
// ("a file of that name is in the way" when one is).
bool makeDirectory(const char* path, std::string* reason = nullptr);

// Moves `from` to `to`, replacing `to` if it exists; true on success.
bool replaceFile(const char* from, const char* to);

// The system folder (System32 as this process sees it). False where there
// is none (not Windows).
bool systemDirectory(std::string& path);

// Windows' system folders, for telling where a process of each architecture
// really finds its own: on 64-bit Windows a 32-bit process's "System32" is
// SysWOW64.
struct SystemFolders {
    // Whether this is 64-bit Windows, with a system folder for each kind of
    // process.
    bool windows64 = false;
    // The name every process gives its system folder (GetSystemDirectory).
    std::string named;
    // The 64-bit processes' system folder (on 32-bit Windows the only one):
    // its real name, and the path through which this process reads it
    // (Sysnative from a 32-bit process on 64-bit Windows, whose System32 is
    // redirected).
    std::string native;
    std::string nativeReadable;
    // The 32-bit processes' system folder on 64-bit Windows, SysWOW64; empty
    // on 32-bit Windows.
    std::string wow64;
};

// False where there are none (not Windows).
bool systemFolders(SystemFolders& folders);

// The current folder. False when it is unknown.
bool currentDirectory(std::string& path);

// `path` made absolute against the current folder, as the system resolves
// it. False when it cannot be.
bool absolutePath(const std::string& path, std::string& absolute);

// Whether `path` names a file that exists (not a folder).
bool isFile(const std::string& path);

// Whether `a` and `b` name the same file or folder: by identity where both
// exist (on Windows the volume's serial number and the file's index, as
// GetFileInformationByHandle gives them; elsewhere the device and inode), so
// that another spelling, such as an 8.3 short name or another drive for the
// same folder, is the same; by their full paths, as the platform compares
// names, where either does not.
bool sameFile(const std::string& a, const std::string& b);

// The 8.3 short form of the existing `path` (GetShortPathNameW). False where
// there is none (not Windows, or a volume without short names).
bool shortPath(const std::string& path, std::string& shortened);

// Loads the library at the absolute `path` as platform::loadLibrary loads a
// full path, also when the path has no UTF-8 form (a folder named with a
// lone surrogate), which platform::loadLibrary refuses: on Windows the same
// UTF-16 load with the same flags. Null on failure, with the reason for
// lastLoadError.
platform::ModuleHandle loadLibraryAt(const std::string& path);

// Fills `buffer` with `size` bytes of the system's random generator
// (RtlGenRandom on Windows, getrandom elsewhere). False when it gives none.
bool randomBytes(void* buffer, size_t size);

// Makes a new folder of this process's own in the user's temporary folder,
// named `prefix` and 32 hex digits of the system's random bytes, so that no
// other process can know its name before it is there, and that only this
// user may enter: on Windows with a DACL that grants the current user alone,
// protected from what the temporary folder passes on; elsewhere mode 0700.
// It did not exist before: nobody else can have put anything in it. Writes
// its path; false when it cannot be made so.
bool makePrivateTemporaryFolder(const char* prefix, std::string& path);

// Whether only this process's user may enter the folder `path`: on Windows
// its DACL grants access to the current user alone;
// elsewhere this user owns it and its mode grants no one else anything.
// Otherwise `why` says what it grants.
bool onlyOwnerMayEnter(const std::string& path, std::string& why);

// A file this process wrote and holds open, so that no other process can
// write, replace or delete it while it is held: on Windows the handle shares
// reading alone; elsewhere the private folder it is in keeps others out.
struct HeldFile {
    intptr_t handle = -1;
};

// Writes `size` bytes to the new file `path` (it must not exist) and holds
// it. False, with the system's reason, when it cannot; nothing is left then.
bool writeHeldFile(const std::string& path, const void* data, size_t size, HeldFile& file,
                   std::string& reason);

// Lets the file go; it stays where it is.
void releaseHeldFile(HeldFile& file);

// Whether another opener could open the file `path` for writing now (for
// tests of a held file).
bool openableForWriting(const std::string& path);

// Removes the empty folder `path`; true when it is gone.
bool removeFolder(const std::string& path);

// Whether `path` names a folder that exists.
bool isFolder(const std::string& path);

// One entry of a folder.
struct FolderEntry {
    std::string name;
    bool folder = false;
};

// The entries of the folder `path` (not "." and ".."), in no set order.
// False when it cannot be read.
bool listFolder(const std::string& path, std::vector<FolderEntry>& entries);

// The operating system's own text for why the last platform::loadLibrary of
// `path` on this thread failed: on Windows FormatMessage of GetLastError,
// with "%1" replaced by `path` and the error number after it; elsewhere
// dlerror. Call it right after the failure. False when there is no text.
bool lastLoadError(const char* path, std::string& text);

} // namespace osutil

#endif
