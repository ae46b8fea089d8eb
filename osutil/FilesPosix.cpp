// Posix back end: files, folders and module paths.
#include "osutil/Files.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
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

bool sameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    std::string fullA, fullB;
    return absolutePath(a, fullA) && absolutePath(b, fullB) && fullA == fullB;
}

bool shortPath(const std::string&, std::string&) {
    return false;
}

platform::ModuleHandle loadLibraryAt(const std::string& path) {
    return platform::loadLibrary(path.c_str());
}

bool randomBytes(void* buffer, size_t size) {
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(out, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool makePrivateTemporaryFolder(const char* prefix, std::string& path) {
    const char* base = getenv("TMPDIR");
    const std::string folder = base != nullptr && base[0] == '/' ? base : "/tmp";
    // A name that no other process can know beforehand; mkdir fails for one
    // that exists, so that none can be taken over.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[16];
        if (!randomBytes(random, sizeof random))
            return false;
        std::string candidate = folder + "/" + prefix;
        static const char digits[] = "0123456789abcdef";
        for (const unsigned char byte : random) {
            candidate += digits[byte >> 4];
            candidate += digits[byte & 15];
        }
        if (mkdir(candidate.c_str(), 0700) == 0) {
            path = candidate;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool onlyOwnerMayEnter(const std::string& path, std::string& why) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        why = "it is not a folder";
        return false;
    }
    char text[96];
    why.clear();
    if (status.st_uid != geteuid()) {
        snprintf(text, sizeof text, "it is owned by user %u", static_cast<unsigned>(status.st_uid));
        why = text;
    } else if ((status.st_mode & 077) != 0) {
        snprintf(text, sizeof text, "its mode %04o grants others access",
                 static_cast<unsigned>(status.st_mode & 07777));
        why = text;
    }
    return why.empty();
}

bool writeHeldFile(const std::string& path, const void* data, size_t size, HeldFile& file,
                   std::string& reason) {
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) {
        reason = strerror(errno);
        return false;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = write(descriptor, bytes + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            reason = strerror(wrote < 0 ? errno : EIO);
            close(descriptor);
            unlink(path.c_str());
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    file.handle = descriptor;
    return true;
}

void releaseHeldFile(HeldFile& file) {
    if (file.handle != -1)
        close(static_cast<int>(file.handle));
    file.handle = -1;
}

bool openableForWriting(const std::string& path) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    close(descriptor);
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
