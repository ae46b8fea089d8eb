// The operating-system seam of the product: what the plugin itself needs.
// One contract, one back end per platform (PlatformWin32.cpp,
// PlatformPosix.cpp) with identical names. Nothing else of the product
// includes an OS header, but for the DLL's own entry point and runtime
// (plugin/RuntimeWin32.cpp). What only tests, benchmarks and tools need is in
// osutil/, which the plugin never links.
#ifndef CERTIS_PLATFORM_PLATFORM_H
#define CERTIS_PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace platform {

// --- Modules -------------------------------------------------------------

// File names and paths are UTF-8. On Windows the back end hands them to the
// system's UTF-16 calls only: the 8-bit ones map what the code page lacks to
// look-alikes, such as '?' or, for U+FF3C, a real '\', which names another
// folder.

// An opaque handle of a loaded module; null means none.
typedef void* ModuleHandle;

// Finds a module that is already loaded in the process by its file name.
// Never loads anything and keeps no reference. Does not block. Returns null
// when no such module is loaded.
ModuleHandle findLoadedModule(const char* fileName);

// Resolves an exported symbol. Does not block. Returns null when `module` is
// null or the name is not exported.
void* resolveSymbol(ModuleHandle module, const char* name);

// Loads a library, adding one reference. A path with a folder in it must be
// absolute: a relative one is refused, since it would resolve against the
// current folder. A bare file name is searched: on Windows as findLibrary
// below, never in the current folder; elsewhere by the dynamic loader's own
// rules. The library's own dependencies resolve from its folder (on Windows
// and the system folders). May block while the library initialises. Returns
// null on failure.
ModuleHandle loadLibrary(const char* path);

// Tells loadLibrary's search the host library the plugin registered with
// (null: none), whose folder it searches in place of the current folder. No
// reference is taken: the host library outlives the plugins it holds. Does
// not block. Windows only: elsewhere it does nothing.
void setHostLibrary(ModuleHandle module);

// Drops one reference taken by loadLibrary or referenceModuleAt. Null is
// ignored.
void freeLibrary(ModuleHandle module);

// Adds a reference to the loaded module whose image holds `address`, so that
// it stays mapped until freeLibrary drops it. Null when no module holds it
// (or, on POSIX, for the program itself). Does not block.
ModuleHandle referenceModuleAt(const void* address);

// Where findLibrary looked, in its order. SkippedPathEntry is a relative PATH
// entry, which the search skips; its candidate is the entry as written.
enum class SearchPlace {
    Loaded,
    ExecutableFolder,
    DllDirectory,        // the folder set by SetDllDirectoryW
    AddedDllDirectory,   // the folders added by AddDllDirectory
    OtherProcessFolders, // both of another process, which cannot be read
    SystemFolder,
    WindowsFolder,
    HostLibraryFolder, // the folder of the host library given to setHostLibrary
    PluginFolder,      // the folder of the module that holds this code
    PathEntry,
    SkippedPathEntry
};

// Told of every place findLibrary looks at, with the full path it tried
// (the bare name, for an already loaded module and for the added folders,
// which cannot be listed, when none has the file; empty for a place that has
// no folder, such as another process's folders) and whether it is there.
// The path is WTF-8: UTF-8, but for a lone surrogate, which a Windows name
// may hold and UTF-8 has no form for, written as the three bytes of its
// value; so every place is told, whatever its name. Its answer for a place
// that has the file: true to go on to the places after it, false to end the
// search there, as loadLibrary's own search does.
typedef bool (*SearchObserver)(void* context, SearchPlace place, const char* candidate, bool found);

// Folders that findLibrary takes instead of this process's own, to search as
// another process would (absolute paths in WTF-8; null for none, and for the
// first two, this process's own). The folders that only that process knows,
// those it set with SetDllDirectoryW or added with AddDllDirectory, are told
// as OtherProcessFolders, with no path.
struct SearchFolders {
    const char* executableFolder;
    const char* systemFolder;
    const char* hostLibraryFolder; // the folder of its host library
    const char* pluginFolder;      // the folder its plugin is loaded from
};

// Finds the file that loadLibrary would load for the bare file name `name`,
// without loading it, in this order: a module of that name already loaded in
// the process; the executable's folder; the folder set by SetDllDirectoryW,
// if any (and absolute); the folders added by AddDllDirectory, where this
// Windows has them; the system folder; the Windows folder; in place of the
// current folder, the folder of the host library given to setHostLibrary and
// then that of the module that holds this code; then each absolute PATH
// entry (quotes removed, relative entries skipped). Never the current
// folder. `folders`, when not null, replaces the executable's, the system,
// the host library's and the plugin's folders, and tells those only the
// other process knows as one place. Writes the full path of the first file
// found into `buffer`, in WTF-8, and returns true when there is one (false
// when it does not fit), also when the observer went on past it. Windows
// only: elsewhere it returns false and loadLibrary leaves the search to the
// dynamic loader.
bool findLibrary(const char* name, const SearchFolders* folders, char* buffer, size_t size,
                 SearchObserver observer, void* context);

// A buffer this long holds any path findLibrary finds: the longest path
// Windows takes, 32,767 UTF-16 units, as WTF-8 with its NUL.
const size_t longestPathBytes = 32767 * 3 + 1;

// The full path of a loaded module's file, in UTF-8 with its NUL, into
// `buffer`. False when it is unknown or does not fit. Does not block; may
// allocate for a path longer than MAX_PATH.
bool modulePath(ModuleHandle module, char* buffer, size_t size);

// The file version of a loaded module, from its version resource (four
// numbers, most significant first). False when it has none, and always on
// POSIX, where modules carry no version. Reads the mapped module: no file
// access, no allocation.
bool moduleFileVersion(ModuleHandle module, uint16_t version[4]);

// The system's reason why the last loadLibrary on this thread failed, as one
// line of text (on Windows "error N", elsewhere dlerror's text) into
// `buffer`, truncated to fit. Call it right after the failure.
void lastLoadFailure(char* buffer, size_t size);

// --- Trace output --------------------------------------------------------
// What the trace (trace/) needs of the system. None of these takes a
// lock of the process's, and appendToFile and writeDebugOutput allocate
// nothing and leave the thread's last error (errno) as they found it.

// The value of the environment variable `name`, in UTF-8 with its NUL, into
// `buffer`. Returns the bytes it takes with its NUL (more than `size` when it
// does not fit, and then nothing is written), or 0 when it is not set, empty
// or not text. Allocates nothing for a value of up to MAX_PATH units.
size_t environmentValue(const char* name, char* buffer, size_t size);

// A file that this process writes at its end.
struct AppendFile;

// Opens `path` for writing at its end, creating it when missing, and tells
// its size. On Windows other processes may read and delete it meanwhile, but
// not write it (their writes would land where this process's go). Null when
// it cannot be opened, or is no regular file (a pipe, a device), or on
// Windows when another process is writing it. May block on the file system.
AppendFile* openAppendFile(const char* path, uint64_t* size);

// Writes `size` bytes at the end, whole, in one system call, so that the
// writes of several threads never overlap nor interleave: on Windows at the
// handle's own position, which the system moves on past each write, one
// write at a time (Windows' append to a handle opened for appending is whole
// on Windows but not under Wine, which finds the end and then writes, so
// that two threads write at the same place); elsewhere in append mode.
// False when the write failed.
bool appendToFile(AppendFile* file, const char* data, size_t size);

// Closes the file. Null is ignored.
void closeAppendFile(AppendFile* file);

// Sends NUL-terminated UTF-8 text (up to debugOutputLongest bytes; more is
// cut) in one piece to where a debugger reads it: on Windows
// OutputDebugStringW, which a debugger or a debug-output viewer shows (and
// which, while a viewer is attached, waits for it to take the text);
// elsewhere standard error.
void writeDebugOutput(const char* text);
const size_t debugOutputLongest = 1024;

// Microseconds on a monotonic clock, from an arbitrary origin. Does not
// block.
uint64_t monotonicMicroseconds();

// The calling thread's number as the system and its debuggers show it
// (GetCurrentThreadId; the kernel's thread id on Linux). Does not block.
unsigned long systemThreadNumber();

// The process's number (its id). Does not block.
unsigned long processNumber();

// --- Time ----------------------------------------------------------------

// Milliseconds since system start, 32 bits, wrapping. Does not block.
uint32_t tickCount();

// Blocks the calling thread for about `milliseconds`.
void sleepMs(uint32_t milliseconds);

// Gives the rest of the calling thread's time slice to another thread.
void yieldThread();

// --- Memory --------------------------------------------------------------

// Overwrites `size` bytes with zeros in a way the compiler cannot drop, for
// data that must not outlive its use.
inline void clearMemory(void* memory, size_t size) {
    memset(memory, 0, size);
    // The compiler must assume the zeros are read, so the store stays.
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

// --- Failure -------------------------------------------------------------

// Ends the process at once, with `message` (one line, without its newline) on
// standard error and, on Windows, in the debugger's output: for a state the
// plugin must never be in, where going on would be worse. Does not return.
[[noreturn]] void failFast(const char* message);

// --- Locks ---------------------------------------------------------------

// Storage for the native lock objects, kept inside the C++ objects so that
// making a lock never allocates and never fails.
#if defined(_WIN32)
const size_t mutexStorageWords = 1;     // SRWLOCK
const size_t conditionStorageWords = 1; // CONDITION_VARIABLE
#else
const size_t mutexStorageWords = 64 / sizeof(void*);     // pthread_mutex_t
const size_t conditionStorageWords = 64 / sizeof(void*); // pthread_cond_t
#endif

// A non-recursive lock. lock() blocks; neither call fails.
class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();

  private:
    friend class Condition;
    void* storage[mutexStorageWords];
};

// Holds a Mutex for its scope; unlock() and lock() release it for a while.
class MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) : mutex(mutex), held(true) { mutex.lock(); }
    ~MutexLock() {
        if (held)
            mutex.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() {
        mutex.unlock();
        held = false;
    }
    void lock() {
        mutex.lock();
        held = true;
    }

  private:
    Mutex& mutex;
    bool held;
};

// A condition variable on a monotonic clock, used with a held Mutex.
class Condition {
  public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Releases the held `mutex`, blocks until woken (or spuriously), and
    // takes it again.
    void wait(Mutex& mutex);
    // The same, for at most `milliseconds`. False when the time ran out.
    bool waitFor(Mutex& mutex, uint32_t milliseconds);
    void notifyAll();

  private:
    void* storage[conditionStorageWords];
};

// --- Wake signal ---------------------------------------------------------

// An auto-reset wake-up signal: one waiter, any number of signallers.
struct WakeSignal;

// Returns a new, unsignalled WakeSignal, or null when none can be made.
WakeSignal* createWakeSignal();

// Destroys a signal nobody waits on. Null is ignored.
void destroyWakeSignal(WakeSignal* signal);

// Sets the signal, ending a current wait or the next one. Does not block.
void raiseWakeSignal(WakeSignal* signal);

// Blocks until the signal is set or `milliseconds` have passed, whichever
// comes first, and clears it. Returns true when the signal ended the wait.
bool waitWakeSignal(WakeSignal* signal, uint32_t milliseconds);

// --- Threads -------------------------------------------------------------

// What a thread runs; its result is the thread's exit value.
typedef intptr_t (*ThreadBody)(void* argument);

// One running (or ended, not yet joined) thread.
struct NativeThread;

// The exit value of a thread that ended at a cancellation point.
const intptr_t cancelledExitValue = -1;

// Identifies a running thread; never 0. An ended thread's id may be reused.
typedef uintptr_t ThreadId;

// The calling thread's id. Does not block.
ThreadId currentThreadId();

// Whether `id`, taken by currentThreadId on some thread, is the calling
// thread's: compared as the platform compares threads (pthread_equal on
// POSIX). Does not block.
bool isCurrentThread(ThreadId id);

// Starts a thread that runs `body(argument)`. Returns false (with `*thread`
// null) when it cannot start.
//
// While the thread runs it holds a reference to the module that contains
// this code, so that a host freeing the module cannot unmap code the thread
// still runs. On Windows the thread drops that reference as its very last
// act, in a call that does not return (FreeLibraryAndExitThread). Elsewhere
// joinThread drops it; a detached thread keeps the module loaded for good,
// since no thread can unload the code it is running and then return.
bool startThread(NativeThread** thread, ThreadBody body, void* argument);

// Waits for the thread to end and releases `thread`; returns its exit value.
// Never call it on the thread itself.
intptr_t joinThread(NativeThread* thread);

// Gives up the join: the thread's resources go when it ends.
void detachThread(NativeThread* thread);

// Requests deferred cancellation: the thread ends with cancelledExitValue
// at its next cancellation point reached while cancellation is enabled.
// Does not wait. On Windows the thread ends without unwinding its stack.
void cancelThread(NativeThread* thread);

// Enables or disables cancellation of the calling thread (enabled from the
// start). Returns 0 on success.
int setCancelEnabled(bool enable);

// A cancellation point for the calling thread.
void testCancel();

} // namespace platform

#endif
