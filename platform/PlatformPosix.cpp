// POSIX back end of the product's platform seam.
#include "platform/Platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace platform {

// --- Modules -------------------------------------------------------------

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
    // A relative path with a folder in it would resolve against the current
    // folder.
    if (path == nullptr || (strchr(path, '/') != nullptr && path[0] != '/'))
        return nullptr;
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        dlclose(module);
}

ModuleHandle referenceModuleAt(const void* address) {
    Dl_info info;
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

void setHostLibrary(ModuleHandle) {
    // dlopen's own rules know no host library's folder.
}

bool findLibrary(const char*, const SearchFolders*, char*, size_t, SearchObserver, void*) {
    // The development build keeps the dynamic loader's own search.
    return false;
}

namespace {

// Copies `text` into `buffer`, cut to fit; false when it was cut.
bool copyText(const char* text, char* buffer, size_t size) {
    if (size == 0)
        return false;
    const size_t length = strlen(text);
    const size_t kept = length < size ? length : size - 1;
    memcpy(buffer, text, kept);
    buffer[kept] = '\0';
    return kept == length;
}

} // namespace

bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    link_map* map = nullptr;
    if (module == nullptr || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr || map->l_name[0] == '\0')
        return false;
    return copyText(map->l_name, buffer, size);
}

bool moduleFileVersion(ModuleHandle, uint16_t*) {
    // Shared objects carry no version resource.
    return false;
}

void lastLoadFailure(char* buffer, size_t size) {
    const char* reason = dlerror();
    copyText(reason != nullptr ? reason : "unknown", buffer, size);
}

// --- Trace output --------------------------------------------------------

size_t environmentValue(const char* name, char* buffer, size_t size) {
    const char* value = name != nullptr ? getenv(name) : nullptr;
    if (value == nullptr || value[0] == '\0')
        return 0;
    const size_t needed = strlen(value) + 1;
    if (needed <= size)
        memcpy(buffer, value, needed);
    return needed;
}

struct AppendFile {};

namespace {

AppendFile* fileOf(int descriptor) {
    return reinterpret_cast<AppendFile*>(static_cast<intptr_t>(descriptor) + 1);
}

int descriptorOf(AppendFile* file) {
    return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1);
}

} // namespace

AppendFile* openAppendFile(const char* path, uint64_t* size) {
    if (path == nullptr)
        return nullptr;
    // O_APPEND: the kernel puts every write at the end as it is then, in one
    // piece. O_NONBLOCK: opening a FIFO with no reader would otherwise wait,
    // and it is refused below anyway.
    const int descriptor =
        open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (descriptor < 0)
        return nullptr;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    *size = static_cast<uint64_t>(status.st_size);
    return fileOf(descriptor);
}

bool appendToFile(AppendFile* file, const char* data, size_t size) {
    const int error = errno;
    const bool done = write(descriptorOf(file), data, size) == static_cast<ssize_t>(size);
    errno = error;
    return done;
}

void closeAppendFile(AppendFile* file) {
    if (file != nullptr)
        close(descriptorOf(file));
}

void writeDebugOutput(const char* text) {
    const int error = errno;
    size_t length = strlen(text);
    length = length < debugOutputLongest ? length : debugOutputLongest;
    // One write: lines of several threads do not interleave on a pipe or a
    // terminal. Nothing to be done if it fails.
    if (write(STDERR_FILENO, text, length) < 0) {
    }
    errno = error;
}

uint64_t monotonicMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

unsigned long systemThreadNumber() {
    return static_cast<unsigned long>(gettid());
}

unsigned long processNumber() {
    return static_cast<unsigned long>(getpid());
}

// --- Time ----------------------------------------------------------------

uint32_t tickCount() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void sleepMs(uint32_t milliseconds) {
    timespec request;
    request.tv_sec = milliseconds / 1000u;
    request.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void yieldThread() {
    sched_yield();
}

// --- Failure -------------------------------------------------------------

void failFast(const char* message) {
    const size_t length = strlen(message);
    // Nothing to be done if the writes fail: the process ends either way.
    if (write(STDERR_FILENO, message, length) >= 0 && write(STDERR_FILENO, "\n", 1) >= 0) {
    }
    abort();
}

// --- Locks ---------------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(void*) * mutexStorageWords, "pthread_mutex_t fits");
static_assert(sizeof(pthread_cond_t) <= sizeof(void*) * conditionStorageWords,
              "pthread_cond_t fits");

namespace {

pthread_mutex_t* nativeMutex(void* storage) {
    return static_cast<pthread_mutex_t*>(storage);
}
pthread_cond_t* nativeCondition(void* storage) {
    return static_cast<pthread_cond_t*>(storage);
}

// A point `milliseconds` from now on the monotonic clock.
timespec deadlineAfter(uint32_t milliseconds) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000u;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000u) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// A monotonic clock, so that setting the wall clock cannot stretch a wait.
bool initMonotonicCondition(pthread_cond_t* condition) {
    pthread_condattr_t attributes;
    bool ok = pthread_condattr_init(&attributes) == 0;
    ok = ok && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0;
    ok = ok && pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return ok;
}

} // namespace

// With default attributes these calls cannot fail on the platforms we build
// for; their results carry nothing to act on.
Mutex::Mutex() {
    pthread_mutex_init(nativeMutex(storage), nullptr);
}
Mutex::~Mutex() {
    pthread_mutex_destroy(nativeMutex(storage));
}
void Mutex::lock() {
    pthread_mutex_lock(nativeMutex(storage));
}
void Mutex::unlock() {
    pthread_mutex_unlock(nativeMutex(storage));
}

Condition::Condition() {
    initMonotonicCondition(nativeCondition(storage));
}
Condition::~Condition() {
    pthread_cond_destroy(nativeCondition(storage));
}
void Condition::wait(Mutex& mutex) {
    pthread_cond_wait(nativeCondition(storage), nativeMutex(mutex.storage));
}
bool Condition::waitFor(Mutex& mutex, uint32_t milliseconds) {
    const timespec deadline = deadlineAfter(milliseconds);
    return pthread_cond_timedwait(nativeCondition(storage), nativeMutex(mutex.storage),
                                  &deadline) != ETIMEDOUT;
}
void Condition::notifyAll() {
    pthread_cond_broadcast(nativeCondition(storage));
}

// --- Wake signal ---------------------------------------------------------

struct WakeSignal {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool raised;
};

WakeSignal* createWakeSignal() {
    WakeSignal* signal = new (std::nothrow) WakeSignal;
    if (signal == nullptr)
        return nullptr;
    if (!initMonotonicCondition(&signal->cond)) {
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
    const timespec deadline = deadlineAfter(milliseconds);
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

} // namespace platform
