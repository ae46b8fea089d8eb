// Posix back end: what the process uses.
#include "osutil/Resources.h"

#include <dirent.h>
#include <pthread.h>
#if defined(__GLIBC__)
#include <execinfo.h>
#include <malloc.h>
#endif
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace osutil {

namespace {
// Counts the names in a directory that don't start with a dot, which leaves out "." and ".."; -1
// when it can't be opened, so that failure differs from an empty listing.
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

double processCpuMs() {
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return -1.0;
    // 2 s and 500,000,000 ns give 2500.0.
    return used.tv_sec * 1000.0 + used.tv_nsec / 1e6;
}

__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
#if defined(__GLIBC__)
    void* all[64];
    // One slot more than asked for, since backtrace also reports this function: a capacity of 10
    // asks for 11, and 64 slots yield at most 63 callers.
    const int most = capacity + 1 < 64 ? static_cast<int>(capacity) + 1 : 64;
    const int count = backtrace(all, most);
    // A capacity of 0 ends here, with `frames` untouched.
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

long threadCount() {
    return countEntries("/proc/self/task");
}

long handleCount() {
    // The listing holds one descriptor of its own while it counts.
    const long count = countEntries("/proc/self/fd");
    // Failure stays -1 rather than becoming -2.
    return count < 0 ? -1 : count - 1;
}

long heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return static_cast<long>(mallinfo2().uordblks);
#else
    return -1;
#endif
}

long nextFreeTlsIndex() {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0)
        return -1;
    // Deleted before returning, so that repeated calls use up no keys.
    pthread_key_delete(key);
    return static_cast<long>(key);
}

} // namespace osutil
