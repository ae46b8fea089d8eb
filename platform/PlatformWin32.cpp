// Win32 back end of the product's platform seam.
#include "platform/Platform.h"
#include "platform/SearchWin32.h"
#include "platform/TextWin32.h"

#include <new>
#include <string.h>

namespace platform {

// --- Text ----------------------------------------------------------------

namespace win32 {

__attribute__((noinline)) size_t toUtf16(const char* text, wchar_t* buffer, size_t capacity) {
    // Strict: a byte that is not UTF-8 fails instead of becoming U+FFFD.
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (needed <= 0)
        return 0;
    if (static_cast<size_t>(needed) <= capacity &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, buffer, needed) != needed)
        return 0;
    return static_cast<size_t>(needed);
}

__attribute__((noinline)) size_t toUtf8(const wchar_t* text, size_t length, char* buffer,
                                        size_t capacity) {
    if (length > 0x7FFFFFFFu)
        return 0;
    const int units = static_cast<int>(length);
    int needed = 0;
    if (units > 0) {
        // Strict too: a lone surrogate fails instead of becoming U+FFFD.
        needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, nullptr, 0,
                                     nullptr, nullptr);
        if (needed <= 0)
            return 0;
    }
    if (static_cast<size_t>(needed) + 1 <= capacity) {
        if (units > 0 && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, units, buffer,
                                             needed, nullptr, nullptr) != needed)
            return 0;
        buffer[needed] = '\0';
    }
    return static_cast<size_t>(needed) + 1;
}

} // namespace win32

// --- Modules -------------------------------------------------------------

namespace win32 {

__attribute__((noinline)) CERTIS_RARELY void WideText::release() {
    if (text != local)
        delete[] text;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::reserve(size_t units) {
    if (units <= capacity)
        return true;
    if (units > longestUnits)
        return false;
    wchar_t* grown = new (std::nothrow) wchar_t[units];
    if (grown == nullptr)
        return false;
    memcpy(grown, text, (length + 1) * sizeof(wchar_t));
    release();
    text = grown;
    capacity = units;
    return true;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::append(const wchar_t* units, size_t count) {
    if (!reserve(length + count + 1))
        return false;
    memcpy(text + length, units, count * sizeof(wchar_t));
    setSize(length + count);
    return true;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::assignUtf8(const char* utf8) {
    const size_t needed = win32::toUtf16(utf8, nullptr, 0);
    if (needed == 0 || !reserve(needed) || win32::toUtf16(utf8, text, capacity) != needed)
        return false;
    setSize(needed - 1);
    return true;
}

__attribute__((noinline)) CERTIS_RARELY bool WideText::toUtf8(char* buffer, size_t size) const {
    const size_t needed = win32::toUtf8(text, length, buffer, size);
    return needed != 0 && needed <= size;
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

CERTIS_RARELY bool sameText(const WideText& a, const WideText& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a.get()[i] != b.get()[i])
            return false;
    return true;
}

bool isBareName(const wchar_t* path) {
    for (const wchar_t* c = path; *c != L'\0'; ++c)
        if (isSeparator(*c) || *c == L':')
            return false;
    return true;
}

// "C:\..." or "\\server\..." (also "\\?\..."): a path that does not depend
// on the current folder or the current drive.
bool isAbsolute(const wchar_t* path, size_t length) {
    const bool drive =
        length >= 3 &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && isSeparator(path[2]);
    const bool unc = length >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    return drive || unc;
}

bool isFile(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file of a loaded module (null: the executable), however long: the
// buffer grows until the name fits.
CERTIS_RARELY bool moduleFileName(HMODULE module, WideText& name) {
    for (;;) {
        const DWORD room = static_cast<DWORD>(name.room());
        const DWORD length = GetModuleFileNameW(module, name.buffer(), room);
        if (length == 0)
            return false;
        if (length < room) {
            name.setSize(length);
            return true;
        }
        if (!name.reserve(name.room() * 2))
            return false;
    }
}

CERTIS_RARELY bool moduleFolder(HMODULE module, WideText& folder) {
    if (!moduleFileName(module, folder))
        return false;
    size_t length = folder.size();
    while (length > 0 && folder.get()[length - 1] != L'\\')
        --length;
    if (length < 2)
        return false;
    folder.setSize(length - 1);
    return true;
}

// A folder from GetSystemDirectoryW or GetWindowsDirectoryW, which tell how
// much room they need when there is too little.
CERTIS_RARELY bool systemFolder(UINT(WINAPI* get)(LPWSTR, UINT), WideText& folder) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const UINT length = get(folder.buffer(), static_cast<UINT>(folder.room()));
        if (length == 0)
            return false;
        if (length < folder.room()) {
            folder.setSize(length);
            return true;
        }
        if (!folder.reserve(length))
            return false;
    }
    return false;
}

// An environment variable's value; false when it is not set or empty. It
// may change between the calls, hence the loop.
CERTIS_RARELY bool environmentVariable(const wchar_t* name, WideText& value) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length =
            GetEnvironmentVariableW(name, value.buffer(), static_cast<DWORD>(value.room()));
        if (length == 0)
            return false;
        if (length < value.room()) {
            value.setSize(length);
            return true;
        }
        if (!value.reserve(length))
            return false;
    }
    return false;
}

// GetDllDirectoryW tells how much room it needs when there is too little, and
// 0 when no folder is set. A relative one would name a folder below the
// current one, which is never searched.
CERTIS_RARELY bool dllDirectory(WideText& folder) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD length = GetDllDirectoryW(static_cast<DWORD>(folder.room()), folder.buffer());
        if (length == 0)
            return false;
        if (length < folder.room()) {
            folder.setSize(length);
            return isAbsolute(folder.get(), folder.size());
        }
        if (!folder.reserve(length))
            return false;
    }
    return false;
}

// Puts `name` in `folder` into `candidate` and tells whether that file is
// there: 1 it is, 0 it is not, -1 there is no such folder. Out of line: each
// place of the search calls it.
__attribute__((noinline)) CERTIS_RARELY int fileInFolder(const wchar_t* folder, size_t folderLength,
                                                         const WideText& name,
                                                         WideText& candidate) {
    while (folderLength > 0 && isSeparator(folder[folderLength - 1]))
        --folderLength;
    const wchar_t separator = L'\\';
    candidate.setSize(0);
    if (folderLength == 0 || !candidate.append(folder, folderLength) ||
        !candidate.append(&separator, 1) || !candidate.append(name.get(), name.size()))
        return -1;
    return isFile(candidate.get()) ? 1 : 0;
}

namespace {

// Whether this Windows has LoadLibraryEx's search flags, which came with
// AddDllDirectory (Windows 8, and update KB2533623 for Vista and 7): its
// export tells, where an error code would be a guess. Decided once.
CERTIS_RARELY bool searchFlagsSupported() {
    static LONG known = 0; // 0 not yet decided, 1 supported, 2 not
    LONG value = InterlockedCompareExchange(&known, 0, 0);
    if (value == 0) {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        value = kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr ? 1 : 2;
        InterlockedExchange(&known, value);
    }
    return value == 1;
}

// The host library the registration handed the plugin to. No reference is
// kept: the host library outlives the plugins it holds, and the search reads
// the module's file through the loader's own list, so that a handle whose
// module has gone finds nothing.
void* volatile hostLibrary = nullptr;

} // namespace

// No call lists the folders added by AddDllDirectory, so the loader itself is
// asked which file a search of them picks. The module it maps is never run:
// DONT_RESOLVE_DLL_REFERENCES calls no DllMain and loads no dependency; it is
// freed at once and the real load goes by that full path, so that its own
// dependencies are found as for every other place. A data-file or
// image-resource mapping (LOAD_LIBRARY_AS_DATAFILE, _AS_IMAGE_RESOURCE)
// would enter no module list, but Wine 8 maps those from the standard search
// whatever the flags, the current folder included (checked, x86 and x64),
// and its path would have to be read back from the mapping's device name.
// The DLL registers one plugin object, whose initializes load the library
// one at a time, so no search of its own meets the unresolved module in the
// moment it is mapped; only another module of the process loading a file of
// that name in those microseconds could.
CERTIS_RARELY bool fileInAddedFolders(const WideText& name, WideText& path) {
    if (!searchFlagsSupported())
        return false;
    HMODULE module = LoadLibraryExW(name.get(), nullptr,
                                    DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_SEARCH_USER_DIRS);
    if (module == nullptr)
        return false;
    const bool named = moduleFileName(module, path);
    FreeLibrary(module);
    return named && isAbsolute(path.get(), path.size());
}

CERTIS_RARELY HMODULE registeredHostLibrary() {
    return static_cast<HMODULE>(
        InterlockedCompareExchangePointer(const_cast<void**>(&hostLibrary), nullptr, nullptr));
}

CERTIS_RARELY HMODULE thisModule() {
    HMODULE module = nullptr;
    // The module that holds this code stays loaded while it runs.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&thisModule), &module))
        return nullptr;
    return module;
}

} // namespace win32

using namespace win32;

namespace {

// Loads the library at the absolute `path` so that its own dependencies
// resolve from its folder and the system folders, and never from the
// current folder or PATH.
CERTIS_RARELY HMODULE loadByPath(const wchar_t* path) {
    if (searchFlagsSupported())
        return LoadLibraryExW(path, nullptr,
                              LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // The older way: the dependencies are looked for in the library's folder
    // first, then along the standard search.
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

} // namespace

CERTIS_RARELY ModuleHandle findLoadedModule(const char* fileName) {
    WideText name;
    if (fileName == nullptr || !name.assignUtf8(fileName))
        return nullptr;
    // GetModuleHandleW neither loads the module nor adds a reference.
    return reinterpret_cast<ModuleHandle>(GetModuleHandleW(name.get()));
}

void* resolveSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr)
        return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

CERTIS_RARELY ModuleHandle loadLibrary(const char* path) {
    WideText wide;
    if (path == nullptr || !wide.assignUtf8(path)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!isBareName(wide.get())) {
        // Never resolved against the current folder, where anyone may have
        // put a file of that name.
        if (!isAbsolute(wide.get(), wide.size())) {
            SetLastError(ERROR_BAD_PATHNAME);
            return nullptr;
        }
        return reinterpret_cast<ModuleHandle>(loadByPath(wide.get()));
    }
    WideText found;
    if (!findWide<false>(wide, found, nullptr)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<ModuleHandle>(loadByPath(found.get()));
}

void setHostLibrary(ModuleHandle module) {
    InterlockedExchangePointer(const_cast<void**>(&hostLibrary), module);
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        FreeLibrary(static_cast<HMODULE>(module));
}

ModuleHandle referenceModuleAt(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address),
                            &module))
        return nullptr;
    return reinterpret_cast<ModuleHandle>(module);
}

CERTIS_RARELY bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    WideText name;
    return module != nullptr && moduleFileName(static_cast<HMODULE>(module), name) &&
           name.toUtf8(buffer, size);
}

CERTIS_RARELY bool moduleFileVersion(ModuleHandle module, uint16_t version[4]) {
    if (module == nullptr)
        return false;
    HMODULE handle = static_cast<HMODULE>(module);
    // The version resource is number 1 (VS_VERSION_INFO) by convention. Its
    // fixed part, VS_FIXEDFILEINFO, starts with a signature on a 4-byte
    // boundary after the resource's key; read in place, with no call of
    // VERSION.dll, which would be one more import.
    HRSRC found = FindResourceW(handle, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
    if (found == nullptr)
        return false;
    HGLOBAL loaded = LoadResource(handle, found);
    const DWORD size = SizeofResource(handle, found);
    const unsigned char* data =
        loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
    if (data == nullptr)
        return false;
    const DWORD signature = 0xFEEF04BDu;
    for (DWORD offset = 0; offset + 4 * sizeof(DWORD) <= size; offset += 4) {
        DWORD words[4];
        memcpy(words, data + offset, sizeof words);
        if (words[0] != signature)
            continue;
        // words[1] is the structure's version; then the file version, most
        // significant half first.
        version[0] = static_cast<uint16_t>(words[2] >> 16);
        version[1] = static_cast<uint16_t>(words[2] & 0xFFFFu);
        version[2] = static_cast<uint16_t>(words[3] >> 16);
        version[3] = static_cast<uint16_t>(words[3] & 0xFFFFu);
        return true;
    }
    return false;
}

CERTIS_RARELY void lastLoadFailure(char* buffer, size_t size) {
    unsigned long error = GetLastError();
    char digits[16];
    size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + error % 10);
        error /= 10;
    } while (error != 0);
    const char prefix[] = "error ";
    size_t length = 0;
    for (const char* c = prefix; *c != '\0' && length + 1 < size; ++c)
        buffer[length++] = *c;
    while (count > 0 && length + 1 < size)
        buffer[length++] = digits[--count];
    if (size > 0)
        buffer[length] = '\0';
}

// --- Trace output --------------------------------------------------------

CERTIS_RARELY size_t environmentValue(const char* name, char* buffer, size_t size) {
    WideText wideName;
    WideText value;
    if (name == nullptr || !wideName.assignUtf8(name) ||
        !environmentVariable(wideName.get(), value))
        return 0;
    const size_t needed = win32::toUtf8(value.get(), value.size(), buffer, size);
    return needed;
}

struct AppendFile {};

CERTIS_RARELY AppendFile* openAppendFile(const char* path, uint64_t* size) {
    WideText wide;
    if (path == nullptr || !wide.assignUtf8(path))
        return nullptr;
    // Written at the handle's position, from the end on; no write sharing:
    // another process's lines would land where this one's go.
    HANDLE file = CreateFileW(wide.get(), FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    LARGE_INTEGER length;
    const LARGE_INTEGER none = {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &length) ||
        !SetFilePointerEx(file, none, nullptr, FILE_END)) {
        CloseHandle(file);
        return nullptr;
    }
    *size = static_cast<uint64_t>(length.QuadPart);
    return reinterpret_cast<AppendFile*>(file);
}

bool appendToFile(AppendFile* file, const char* data, size_t size) {
    const DWORD error = GetLastError();
    // A synchronous handle: the system takes its writes one at a time, each
    // at the position the last one left.
    DWORD written = 0;
    const bool done = WriteFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(size),
                                &written, nullptr) &&
                      written == size;
    SetLastError(error);
    return done;
}

void closeAppendFile(AppendFile* file) {
    if (file != nullptr)
        CloseHandle(reinterpret_cast<HANDLE>(file));
}

void writeDebugOutput(const char* text) {
    const DWORD error = GetLastError();
    // Cut to what fits, at a character's start, so that the rest converts.
    char cut[debugOutputLongest + 1];
    size_t length = 0;
    while (text[length] != '\0' && length < debugOutputLongest)
        ++length;
    while (text[length] != '\0' && length > 0 && (text[length] & 0xC0) == 0x80)
        --length;
    memcpy(cut, text, length);
    cut[length] = '\0';
    wchar_t wide[debugOutputLongest + 1];
    if (win32::toUtf16(cut, wide, sizeof wide / sizeof wide[0]) != 0)
        OutputDebugStringW(wide);
    SetLastError(error);
}

namespace {

// `dividend` / `divisor` and its remainder. On x86 in two 32-bit divisions
// (each a DIV instruction): GCC would call libgcc's 64-bit division, which
// brings its unwind table into the DLL.
uint64_t divide(uint64_t dividend, uint32_t divisor, uint32_t* remainder) {
#if defined(__i386__)
    const uint32_t high = static_cast<uint32_t>(dividend >> 32);
    uint32_t low = static_cast<uint32_t>(dividend);
    const uint32_t highQuotient = high / divisor;
    uint32_t rest = high % divisor; // below the divisor: the next quotient fits
    __asm__("divl %2" : "+a"(low), "+d"(rest) : "rm"(divisor));
    *remainder = rest;
    return static_cast<uint64_t>(highQuotient) << 32 | low;
#else
    *remainder = static_cast<uint32_t>(dividend % divisor);
    return dividend / divisor;
#endif
}

} // namespace

uint64_t monotonicMicroseconds() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    // Neither fails on Windows XP and later.
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    // 10 MHz since Windows 10, the processor's clock on some before: halved
    // (losing nothing that matters) until it fits the division.
    while (perSecond > 0xFFFFFFFFu) {
        perSecond >>= 1;
        ticks >>= 1;
    }
    const uint32_t rate = static_cast<uint32_t>(perSecond);
    uint32_t rest = 0;
    const uint64_t seconds = divide(ticks, rate, &rest);
    uint32_t unused = 0;
    return seconds * 1000000u + divide(static_cast<uint64_t>(rest) * 1000000u, rate, &unused);
}

unsigned long systemThreadNumber() {
    return GetCurrentThreadId();
}

unsigned long processNumber() {
    return GetCurrentProcessId();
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

// --- Failure -------------------------------------------------------------

CERTIS_RARELY void failFast(const char* message) {
    char line[256];
    size_t length = 0;
    while (message[length] != '\0' && length + 2 < sizeof line) {
        line[length] = message[length];
        ++length;
    }
    line[length] = '\n';
    line[length + 1] = '\0';
    DWORD written = 0;
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE)
        WriteFile(error, line, static_cast<DWORD>(length + 1), &written, nullptr);
    OutputDebugStringA(line);
    // The exit code of abort(), which the C runtime would give.
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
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
    return reinterpret_cast<WakeSignal*>(CreateEventW(nullptr, FALSE, FALSE, nullptr));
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

} // namespace platform
