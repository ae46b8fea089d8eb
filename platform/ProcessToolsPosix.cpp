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

// Answers questions about the running process from libc, the dynamic loader and /proc, wraps a few
// file calls, and runs child processes with a time limit. Module paths go through resolvedPath,
// thread and descriptor counts through countEntries, and a count or time that cannot be had comes
// back as -1. runProcess spawns the child on a pipe, passes its output to the sink until end of
// file or the deadline, then collects its exit status. The loader's error text is held outside
// this code, so it must be fetched before another loader call.
extern char** environ;

namespace platform {

const char* const pathSeparator = "/";

double processCpuMs() {
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return -1.0;
    return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
}

namespace {

// The file `name` names, with links resolved when it can be; false for none.
bool resolvedPath(const char* name, std::string& path) {
    if (name == nullptr || name[0] == '\0')
        return false;
    // With a null buffer realpath allocates the result, which must be freed; free accepts the null
    // of a failed call, where the name is kept as given.
    char* resolved = realpath(name, nullptr);
    path = resolved != nullptr ? resolved : name;
    free(resolved);
    return true;
}

} // namespace

bool modulePath(ModuleHandle module, std::string& path) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
        return false;
    // glibc gives the main program an empty l_name, so a handle to it yields false here.
    return resolvedPath(map->l_name, path);
}

bool modulePathAt(const void* address, std::string& path) {
    Dl_info info;
    if (dladdr(address, &info) == 0)
        return false;
    return resolvedPath(info.dli_fname, path);
}

// Kept out of line because the first frame is dropped as this function's own; inlined, that would
// drop the caller's.
__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
#if defined(__GLIBC__)
    void* all[64];
    // One slot more than asked for, to hold the dropped frame: a capacity of 10 requests 11, and
    // 63 or more requests 64.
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

bool executablePath(std::string& path) {
    // readlink does not tell the length: grow until it fits.
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (length <= 0)
            return false;
        // A length equal to the buffer's size may be a cut path, so just a shorter one is
        // accepted; otherwise 256 bytes become 512, and so on up to 1 MiB.
        if (static_cast<size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<size_t>(length));
            path.swap(buffer);
            return true;
        }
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

void writeText(FILE* stream, const std::string& text) {
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

bool makeDirectory(const char* path) {
    struct stat status;
    // A folder that is already there counts as success. Trying mkdir first also covers one that
    // another process creates at the same moment. Missing parents are not created.
    return mkdir(path, 0777) == 0 || (stat(path, &status) == 0 && S_ISDIR(status.st_mode));
}

bool replaceFile(const char* from, const char* to) {
    return rename(from, to) == 0;
}

void terminateProcess(int code) {
    // Skips exit handlers and the flushing of stdio buffers, so output still buffered is lost.
    _exit(code);
}

namespace {
long countEntries(const char* directory) {
    DIR* listing = opendir(directory);
    if (listing == nullptr)
        return -1;
    long count = 0;
    // Leaves out the . and .. entries.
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
    // mallinfo2 needs glibc 2.33; the older mallinfo counts in int, too small for large heaps.
    return static_cast<long>(mallinfo2().uordblks);
#else
    return -1;
#endif
}

bool lastLoadError(const char*, std::string& text) {
    // dlerror clears the error as it returns it, so a second call finds none. The text is copied
    // because later loader calls may overwrite it.
    const char* error = dlerror();
    if (error == nullptr)
        return false;
    text = error;
    return true;
}

bool systemDirectory(std::string&) {
    return false;
}

bool setEnvironment(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

namespace {
double monotonicMs() {
    timespec now;
    // Changes to the wall clock do not move a deadline measured on this clock.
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
    // Keeps the read end out of the child, so that the pipe has no reader left once this process
    // closes its own.
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    pid_t child = 0;
    // The program is taken as a path; posix_spawn does not search PATH. A null-terminated argument
    // list is required.
    const int spawned = posix_spawn(&child, arguments[0], &actions, nullptr,
                                    const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, read would not report end of file after the child had
    // closed its own.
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
        // Rounded up, so that 0.4 ms left waits 1 ms instead of spinning on a zero timeout.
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
    // waitpid has no timeout, so it is polled every 10 ms; 0 means still running. A child that has
    // already ended gives its own status even when reading timed out.
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
        if (timedOut || monotonicMs() >= deadline) {
            kill(child, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie.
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
    // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

} // namespace platform
