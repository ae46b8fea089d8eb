// POSIX back end of the platform seam.
#include "platform/Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace platform {

const char* const pathSeparator = "/";

ModuleHandle findLoadedModule(const char* fileName) {
    if (fileName == nullptr)
        return nullptr;
    // RTLD_NOLOAD finds the module by load name or soname without loading it,
    // but adds a reference; drop it at once. The module stays loaded for as
    // long as whoever loaded it holds it, like GetModuleHandle.
    void* handle = dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle;
}

void* resolveSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    return dlsym(module, name);
}

ModuleHandle loadLibrary(const char* path) {
    if (path == nullptr)
        return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        dlclose(module);
}

uint32_t tickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

double processCpuMs() {
    timespec used;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
}

void sleepMs(uint32_t milliseconds) {
    timespec request;
    request.tv_sec = milliseconds / 1000u;
    request.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

struct WakeSignal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool raised;
};

WakeSignal* createWakeSignal() {
    WakeSignal* signal = new (std::nothrow) WakeSignal;
    if (signal == nullptr)
        return nullptr;
    pthread_condattr_t attributes;
    bool ok = pthread_condattr_init(&attributes) == 0;
    // A monotonic clock so that setting the wall clock cannot stretch a wait.
    ok = ok && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0;
    ok = ok && pthread_cond_init(&signal->cond, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!ok) {
        delete signal;
        return nullptr;
    }
    if (pthread_mutex_init(&signal->mutex, nullptr) != 0) {
        pthread_cond_destroy(&signal->cond);
        delete signal;
        return nullptr;
    }
    signal->raised = false;
    return signal;
}

void destroyWakeSignal(WakeSignal* signal) {
    if (signal == nullptr)
        return;
    pthread_cond_destroy(&signal->cond);
    pthread_mutex_destroy(&signal->mutex);
    delete signal;
}

void raiseWakeSignal(WakeSignal* signal) {
    pthread_mutex_lock(&signal->mutex);
    signal->raised = true;
    pthread_cond_signal(&signal->cond);
    pthread_mutex_unlock(&signal->mutex);
}

bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000u;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&signal->mutex);
    while (!signal->raised) {
        if (pthread_cond_timedwait(&signal->cond, &signal->mutex, &deadline) == ETIMEDOUT)
            break;
    }
    const bool raised = signal->raised;
    signal->raised = false;
    pthread_mutex_unlock(&signal->mutex);
    return raised;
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
