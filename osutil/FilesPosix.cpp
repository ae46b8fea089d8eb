// Posix back end: files, folders and module paths.
#include "osutil/Files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace osutil {

namespace {

// The file `name` names, with links resolved when it can be; false for none.
bool resolvedPath(const char* name, std::string& path) {
    if (name == nullptr || name[0] == '\0')
        return false;
    // realpath allocates its result, so it is freed below; when it fails the name is kept as
    // given, and free does nothing with null.
    char* resolved = realpath(name, nullptr);
    path = resolved != nullptr ? resolved : name;
    free(resolved);
    return true;
}

} // namespace

const char* const pathSeparator = "/";

bool modulePath(platform::ModuleHandle module, std::string& path) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    return resolvedPath(map->l_name, path);
}

bool modulePathAt(const void* address, std::string& path) {
    Dl_info info;
    // dladdr returns 0 for failure, the reverse of dlinfo above.
    if (dladdr(address, &info) == 0)
        return false;
    return resolvedPath(info.dli_fname, path);
}

bool executablePath(std::string& path) {
    // readlink does not tell the length: grow until it fits.
    std::string buffer(256, '\0');
    for (;;) {
        // readlink cuts a long target without an error and adds no terminator, so a result that
        // fills the buffer may be incomplete and only a shorter one is accepted.
        const ssize_t length = readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (length <= 0)
            return false;
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            path.swap(buffer);
            return true;
        }
        // Doubling from 256 bytes ends here: a path that does not fit in 1 MiB is given up.
        if (buffer.size() >= 1u << 20)
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

FILE* openFile(const char* path, const char* mode) {
    return fopen(path, mode);
}

bool removeFile(const char* path) {
    return remove(path) == 0;
}

bool makeDirectory(const char* path, std::string* reason) {
    struct stat status;
    if (mkdir(path, 0777) == 0)
        return true;
    // Kept before stat, which may overwrite errno.
    const int error = errno;
    const bool exists = stat(path, &status) == 0;
    // A folder that is already there counts as success, so the call can be repeated. Missing
    // parents are not created.
    if (exists && S_ISDIR(status.st_mode))
        return true;
    if (reason != nullptr)
        *reason = exists ? "a file of that name is in the way" : strerror(error);
    return false;
}

bool replaceFile(const char* from, const char* to) {
    // rename replaces an existing target in one step, but fails across file systems.
    return rename(from, to) == 0;
}

bool lastLoadError(const char*, std::string& text) {
    // dlerror clears the error it returns, so a second call gives false until another dl function
    // fails.
    const char* error = dlerror();
    if (error == nullptr)
        return false;
    text = error;
    return true;
}

bool systemDirectory(std::string&) {
    return false;
}

bool systemFolders(SystemFolders& folders) {
    // Reset although the answer is false, so that the caller is not left with earlier values.
    folders = SystemFolders();
    return false;
}

bool currentDirectory(std::string& path) {
    char* folder = getcwd(nullptr, 0);
    if (folder == nullptr)
        return false;
    path = folder;
    free(folder);
    return true;
}

bool absolutePath(const std::string& path, std::string& absolute) {
    // Only joins text: "." and ".." stay, so "../x" in "/home" becomes "/home/../x".
    if (!path.empty() && path[0] == '/') {
        absolute = path;
        return true;
    }
    std::string folder;
    if (path.empty() || !currentDirectory(folder))
        return false;
    // In the root folder no second separator is added: "a" becomes "/a", not "//a".
    absolute = folder + (folder == "/" ? "" : "/") + path;
    return true;
}

bool isFile(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool makeTemporaryFolder(const char* prefix, std::string& path) {
    const char* base = getenv("TMPDIR");
    // A relative or empty TMPDIR is passed over for /tmp, so the result does not depend on the
    // current folder.
    std::string pattern =
        std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp creates the folder and writes the chosen name over the six X's, so `pattern` then
    // holds the real path.
    if (mkdtemp(&pattern[0]) == nullptr)
        return false;
    path = pattern;
    return true;
}

bool removeFolder(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

bool isFolder(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool listFolder(const std::string& path, std::vector<FolderEntry>& entries) {
    entries.clear();
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return false;
    while (const dirent* found = readdir(folder)) {
        FolderEntry entry;
        entry.name = found->d_name;
        if (entry.name == "." || entry.name == "..")
            continue;
        // Goes through stat, which follows links: a link to a folder is listed as a folder, a
        // broken link is not.
        entry.folder = isFolder(path + "/" + entry.name);
        entries.push_back(entry);
    }
    closedir(folder);
    return true;
}

} // namespace osutil
