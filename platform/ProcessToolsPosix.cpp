// POSIX back end of the tools' platform seam.
#include "platform/ProcessTools.h"

#include <dirent.h>
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#endif
#include <link.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace platform {

const char* const pathSeparator = "/";

double processCpuMs() {
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return -1.0;
    return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
}

bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    char resolved[PATH_MAX];
    const char* name = realpath(map->l_name, resolved) != nullptr ? resolved : map->l_name;
    if (name[0] == '\0' || strlen(name) + 1 > size)
        return false;
    memcpy(buffer, name, strlen(name) + 1);
    return true;
}

bool modulePathAt(const void* address, char* buffer, size_t size) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return false;
    char resolved[PATH_MAX];
    const char* name = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
    if (name[0] == '\0' || strlen(name) + 1 > size)
        return false;
    memcpy(buffer, name, strlen(name) + 1);
    return true;
}

__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
#if defined(__GLIBC__)
    void* all[64];
    const int most = capacity + 1 < 64 ? static_cast<int>(capacity) + 1 : 64;
    const int count = backtrace(all, most);
    if (count <= 1)
        return 0;
    // Without this function's own frame.
    memcpy(frames, all + 1, (count - 1) * sizeof(void*));
    return static_cast<size_t>(count - 1);
#else
    (void)frames;
    (void)capacity;
    return 0;
#endif
}

bool executableDirectory(char* buffer, size_t size) {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = '\0';
    char* slash = strrchr(path, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    if (strlen(path) + 1 > size)
        return false;
    memcpy(buffer, path, strlen(path) + 1);
    return true;
}

bool makeDirectory(const char* path) {
    struct stat status;
    return mkdir(path, 0777) == 0 || (stat(path, &status) == 0 && S_ISDIR(status.st_mode));
}

bool replaceFile(const char* from, const char* to) {
    return rename(from, to) == 0;
}

namespace {
long countEntries(const char* directory) {
    DIR* listing = opendir(directory);
    if (listing == nullptr)
        return -1;
    long count = 0;
    while (dirent* entry = readdir(listing))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(listing);
    return count;
}
} // namespace

long threadCount() {
    return countEntries("/proc/self/task");
}

long handleCount() {
    // The listing holds one descriptor of its own while it counts.
    const long count = countEntries("/proc/self/fd");
    return count < 0 ? -1 : count - 1;
}

long heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return static_cast<long>(mallinfo2().uordblks);
#else
    return -1;
#endif
}

} // namespace platform
