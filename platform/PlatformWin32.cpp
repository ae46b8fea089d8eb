// Win32 back end of the product's platform seam.
#include "platform/Platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <new>
#include <string.h>

namespace platform {

// --- Modules -------------------------------------------------------------

ModuleHandle findLoadedModule(const char* fileName) {
    if (fileName == nullptr)
        return nullptr;
    // GetModuleHandleA neither loads the module nor adds a reference.
    return reinterpret_cast<ModuleHandle>(GetModuleHandleA(fileName));
}

void* resolveSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

namespace {

bool isBareName(const char* path) {
    return strpbrk(path, "\\/:") == nullptr;
}

// "C:\..." or "\\server\...": a path that does not depend on the current
// folder or the current drive.
bool isAbsolute(const char* path, size_t length) {
    const bool drive = length >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool unc =
        length >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    return drive || unc;
}

bool isFile(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Writes folder + '\' + name into `buffer`; false if it does not fit.
bool joinPath(char* buffer, size_t size, const char* folder, size_t folderLength,
              const char* name) {
    while (folderLength > 0 &&
           (folder[folderLength - 1] == '\\' || folder[folderLength - 1] == '/'))
        --folderLength;
    const size_t nameLength = strlen(name);
    if (folderLength == 0 || folderLength + 1 + nameLength + 1 > size)
        return false;
    memcpy(buffer, folder, folderLength);
    buffer[folderLength] = '\\';
    memcpy(buffer + folderLength + 1, name, nameLength + 1);
    return true;
}

// Looks for `name` in `folder`; tells the observer and fills `buffer`.
bool tryFolder(SearchPlace place, const char* folder, size_t folderLength, const char* name,
               char* buffer, size_t size, SearchObserver observer, void* context) {
    char candidate[MAX_PATH];
    if (!joinPath(candidate, sizeof candidate, folder, folderLength, name))
        return false;
    const bool found = isFile(candidate);
    if (observer != nullptr)
        observer(context, place, candidate, found);
    if (!found || strlen(candidate) + 1 > size)
        return false;
    memcpy(buffer, candidate, strlen(candidate) + 1);
    return true;
}

} // namespace

bool findLibrary(const char* name, char* buffer, size_t size, SearchObserver observer,
                 void* context) {
    if (name == nullptr || buffer == nullptr || size == 0 || !isBareName(name))
        return false;

    // 1. A module of that name already loaded: the loader would reuse it.
    HMODULE loaded = GetModuleHandleA(name);
    char path[MAX_PATH];
    if (loaded != nullptr) {
        const DWORD length = GetModuleFileNameA(loaded, path, MAX_PATH);
        if (length != 0 && length < MAX_PATH && length + 1 <= size) {
            if (observer != nullptr)
                observer(context, SearchPlace::Loaded, path, true);
            memcpy(buffer, path, length + 1);
            return true;
        }
    }
    if (observer != nullptr)
        observer(context, SearchPlace::Loaded, name, false);

    // 2. The executable's folder.
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length != 0 && length < MAX_PATH) {
        const char* slash = strrchr(path, '\\');
        if (slash != nullptr &&
            tryFolder(SearchPlace::ExecutableFolder, path, static_cast<size_t>(slash - path), name,
                      buffer, size, observer, context))
            return true;
    }

    // 3. and 4. The system folder and the Windows folder.
    length = GetSystemDirectoryA(path, MAX_PATH);
    if (length != 0 && length < MAX_PATH &&
        tryFolder(SearchPlace::SystemFolder, path, length, name, buffer, size, observer, context))
        return true;
    length = GetWindowsDirectoryA(path, MAX_PATH);
    if (length != 0 && length < MAX_PATH &&
        tryFolder(SearchPlace::WindowsFolder, path, length, name, buffer, size, observer, context))
        return true;

    // 5. Each absolute PATH entry, in order.
    const DWORD needed = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (needed == 0)
        return false;
    char* variable = new (std::nothrow) char[needed];
    if (variable == nullptr)
        return false;
    bool found = false;
    length = GetEnvironmentVariableA("PATH", variable, needed);
    for (const char* entry = variable; length != 0 && length < needed && !found;) {
        const char* end = strchr(entry, ';');
        size_t entryLength = end != nullptr ? static_cast<size_t>(end - entry) : strlen(entry);
        const char* folder = entry;
        if (entryLength >= 2 && folder[0] == '"' && folder[entryLength - 1] == '"') {
            ++folder;
            entryLength -= 2;
        }
        // Relative entries such as "." would search the current folder.
        found = isAbsolute(folder, entryLength) &&
                tryFolder(SearchPlace::PathEntry, folder, entryLength, name, buffer, size, observer,
                          context);
        if (end == nullptr)
            break;
        entry = end + 1;
    }
    delete[] variable;
    return found;
}

namespace {

// Loads `path` so that its own dependencies resolve from its folder, and
// never from the current folder or PATH.
HMODULE loadByPath(const char* path) {
    HMODULE module = LoadLibraryExA(
        path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
        // Windows without the search flags (Vista, 7 without KB2533623), or
        // a relative path: the older way to start from the library's folder.
        module = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return module;
}

} // namespace

ModuleHandle loadLibrary(const char* path) {
    if (path == nullptr)
        return nullptr;
    if (!isBareName(path))
        return reinterpret_cast<ModuleHandle>(loadByPath(path));
    char found[MAX_PATH];
    if (!findLibrary(path, found, sizeof found, nullptr, nullptr)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<ModuleHandle>(loadByPath(found));
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        FreeLibrary(static_cast<HMODULE>(module));
}

// --- Time ----------------------------------------------------------------

uint32_t tickCount() {
    return GetTickCount();
}

void sleepMs(uint32_t milliseconds) {
    Sleep(milliseconds);
}

void yieldThread() {
    SwitchToThread();
}

// --- Locks ---------------------------------------------------------------

static_assert(sizeof(SRWLOCK) <= sizeof(void*) * mutexStorageWords, "SRWLOCK fits");
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(void*) * conditionStorageWords,
              "CONDITION_VARIABLE fits");

namespace {
SRWLOCK* srw(void* storage) {
    return static_cast<SRWLOCK*>(storage);
}
CONDITION_VARIABLE* cv(void* storage) {
    return static_cast<CONDITION_VARIABLE*>(storage);
}
} // namespace

Mutex::Mutex() {
    InitializeSRWLock(srw(storage));
}
// An SRWLOCK needs no clean-up.
Mutex::~Mutex() {}
void Mutex::lock() {
    AcquireSRWLockExclusive(srw(storage));
}
void Mutex::unlock() {
    ReleaseSRWLockExclusive(srw(storage));
}

Condition::Condition() {
    InitializeConditionVariable(cv(storage));
}
Condition::~Condition() {}
void Condition::wait(Mutex& mutex) {
    SleepConditionVariableSRW(cv(storage), srw(mutex.storage), INFINITE, 0);
}
bool Condition::waitFor(Mutex& mutex, uint32_t milliseconds) {
    return SleepConditionVariableSRW(cv(storage), srw(mutex.storage), milliseconds, 0) != 0;
}
void Condition::notifyAll() {
    WakeAllConditionVariable(cv(storage));
}

// --- Wake signal ---------------------------------------------------------

struct WakeSignal {};

WakeSignal* createWakeSignal() {
    // An auto-reset, initially clear event; the handle itself is the object.
    return reinterpret_cast<WakeSignal*>(CreateEventA(nullptr, FALSE, FALSE, nullptr));
}

void destroyWakeSignal(WakeSignal* signal) {
    if (signal != nullptr)
        CloseHandle(reinterpret_cast<HANDLE>(signal));
}

void raiseWakeSignal(WakeSignal* signal) {
    SetEvent(reinterpret_cast<HANDLE>(signal));
}

bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(signal), milliseconds) == WAIT_OBJECT_0;
}

// --- Threads -------------------------------------------------------------

// One per started thread, shared by its owner and the thread itself; the
// last of the two to let go frees it.
struct NativeThread {
    HANDLE handle;
    DWORD id; // set by the thread itself
    ThreadBody body;
    void* argument;
    HMODULE module; // the reference that keeps this code loaded; may be null
    LONG references;
    LONG cancelRequested;
    LONG cancelEnabled; // written by the thread itself only
    intptr_t exitValue;
    NativeThread* next; // in the list of running threads
};

namespace {

// The running threads, so that the static cancellation calls find the
// calling thread's state without thread-local storage.
SRWLOCK runningLock = SRWLOCK_INIT;
NativeThread* running = nullptr;

void addRunning(NativeThread* thread) {
    AcquireSRWLockExclusive(&runningLock);
    thread->next = running;
    running = thread;
    ReleaseSRWLockExclusive(&runningLock);
}

void removeRunning(NativeThread* thread) {
    AcquireSRWLockExclusive(&runningLock);
    for (NativeThread** link = &running; *link != nullptr; link = &(*link)->next) {
        if (*link == thread) {
            *link = thread->next;
            break;
        }
    }
    ReleaseSRWLockExclusive(&runningLock);
}

// The calling thread's state, or null for a thread started elsewhere. Only
// the thread itself removes its entry, so the pointer stays valid for it.
NativeThread* currentThread() {
    const DWORD self = GetCurrentThreadId();
    AcquireSRWLockShared(&runningLock);
    NativeThread* found = running;
    while (found != nullptr && found->id != self)
        found = found->next;
    ReleaseSRWLockShared(&runningLock);
    return found;
}

void release(NativeThread* thread) {
    if (InterlockedDecrement(&thread->references) == 0)
        delete thread;
}

// The thread's last steps: nothing of this module runs after the module
// reference is dropped, because FreeLibraryAndExitThread does not return.
[[noreturn]] void endThread(NativeThread* thread, intptr_t exitValue) {
    HMODULE module = thread->module;
    removeRunning(thread);
    thread->exitValue = exitValue;
    release(thread);
    if (module != nullptr)
        FreeLibraryAndExitThread(module, 0);
    ExitThread(0);
}

DWORD WINAPI threadEntry(LPVOID argument) {
    NativeThread* thread = static_cast<NativeThread*>(argument);
    thread->id = GetCurrentThreadId();
    addRunning(thread);
    endThread(thread, thread->body(thread->argument));
}

} // namespace

bool startThread(NativeThread** result, ThreadBody body, void* argument) {
    *result = nullptr;
    NativeThread* thread = new (std::nothrow) NativeThread;
    if (thread == nullptr)
        return false;
    thread->body = body;
    thread->argument = argument;
    thread->references = 2;
    thread->cancelRequested = 0;
    thread->cancelEnabled = 1;
    thread->exitValue = 0;
    thread->next = nullptr;
    // A counted reference to the module this code is in.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&threadEntry), &thread->module))
        thread->module = nullptr;
    thread->handle = CreateThread(nullptr, 0, &threadEntry, thread, 0, nullptr);
    if (thread->handle == nullptr) {
        if (thread->module != nullptr)
            FreeLibrary(thread->module);
        delete thread;
        return false;
    }
    *result = thread;
    return true;
}

intptr_t joinThread(NativeThread* thread) {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    const intptr_t exitValue = thread->exitValue;
    release(thread);
    return exitValue;
}

void detachThread(NativeThread* thread) {
    CloseHandle(thread->handle);
    release(thread);
}

ThreadId currentThreadId() {
    return GetCurrentThreadId();
}

bool isCurrentThread(ThreadId id) {
    return id == GetCurrentThreadId();
}

void cancelThread(NativeThread* thread) {
    InterlockedExchange(&thread->cancelRequested, 1);
}

int setCancelEnabled(bool enable) {
    NativeThread* self = currentThread();
    if (self != nullptr)
        InterlockedExchange(&self->cancelEnabled, enable ? 1 : 0);
    return 0;
}

void testCancel() {
    NativeThread* self = currentThread();
    if (self != nullptr && self->cancelEnabled != 0 &&
        InterlockedCompareExchange(&self->cancelRequested, 0, 0) != 0)
        endThread(self, cancelledExitValue);
}

} // namespace platform
