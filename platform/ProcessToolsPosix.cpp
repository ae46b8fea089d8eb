// POSIX back end of the tools' platform seam.
#include "platform/ProcessTools.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#endif
#include <link.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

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

bool executablePath(char* buffer, size_t size) {
    if (size == 0)
        return false;
    const ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length <= 0 || static_cast<size_t>(length) >= size - 1)
        return false;
    buffer[length] = '\0';
    return true;
}

bool makeDirectory(const char* path) {
    struct stat status;
    return mkdir(path, 0777) == 0 || (stat(path, &status) == 0 && S_ISDIR(status.st_mode));
}

bool replaceFile(const char* from, const char* to) {
    return rename(from, to) == 0;
}

void terminateProcess(int code) {
    _exit(code);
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

bool lastLoadError(const char*, char* buffer, size_t size) {
    const char* text = dlerror();
    if (text == nullptr || size == 0)
        return false;
    snprintf(buffer, size, "%s", text);
    return true;
}

bool systemDirectory(char*, size_t) {
    return false;
}

bool setEnvironment(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

namespace {
double monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}
} // namespace

int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context) {
    if (arguments == nullptr || arguments[0] == nullptr)
        return -1;
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, arguments[0], &actions, nullptr,
                                    const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        return -1;
    }

    const double deadline = monotonicMs() + timeoutMs;
    bool timedOut = false;
    char data[4096];
    for (;;) {
        const double left = deadline - monotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd ready = {ends[0], POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left) + 1);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled <= 0)
            continue;
        const ssize_t got = read(ends[0], data, sizeof data);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // its end of the pipe is closed
        if (sink != nullptr)
            sink(context, data, static_cast<size_t>(got));
    }
    close(ends[0]);
    // Its output may end before it does.
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
        if (timedOut || monotonicMs() >= deadline) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (waited != child)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace platform
