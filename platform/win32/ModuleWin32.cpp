// Win32 back end of platform/Module.h, and the helpers of the search that
// loadLibrary runs (SearchWin32.h).
#include "platform/Module.h"
#include "platform/win32/SearchWin32.h"
#include "platform/win32/WideTextWin32.h"
#include "platform/win32/Win32.h"

#include <string.h>

namespace platform {

namespace win32 {

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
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
    // A letter in either case: with bit 5 set, 'a' to 'z'.
    const bool drive = length >= 3 && static_cast<unsigned>((path[0] | 0x20) - L'a') < 26 &&
                       path[1] == L':' && isSeparator(path[2]);
    const bool unc = length >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
    return drive || unc;
}

bool isFile(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file of a loaded module (null: the executable), however long.
CERTIS_RARELY bool moduleFileName(HMODULE module, WideText& name) {
    return name.fill(
        [](const void* source, wchar_t* buffer, DWORD room) {
            return GetModuleFileNameW(static_cast<HMODULE>(const_cast<void*>(source)), buffer,
                                      room);
        },
        module);
}

CERTIS_RARELY bool moduleFileUtf8(HMODULE module, char* buffer, size_t size) {
    WideText name;
    return moduleFileName(module, name) && name.toUtf8(buffer, size);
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
    return folder.fill(
        [](const void* source, wchar_t* buffer, DWORD room) -> DWORD {
            return (*static_cast<UINT(WINAPI* const*)(LPWSTR, UINT)>(source))(buffer, room);
        },
        &get);
}

// GetDllDirectoryW tells how much room it needs when there is too little, and
// 0 when no folder is set. A relative one would name a folder below the
// current one, which is never searched.
CERTIS_RARELY int dllDirectory(WideText& folder) {
    if (!folder.fill(
            [](const void*, wchar_t* buffer, DWORD room) { return GetDllDirectoryW(room, buffer); },
            nullptr))
        return 0;
    return isAbsolute(folder.get(), folder.size()) ? 1 : -1;
}

CERTIS_RARELY bool inFolder(const WideText& path, const WideText& folder) {
    size_t length = path.size();
    while (length > 0 && !isSeparator(path.get()[length - 1]))
        --length;
    if (length == 0 || length - 1 != folder.size())
        return false;
    // Letters in either case; a path has none of the signs this would also
    // take for one another ('[' and '{'), but for '\\' and '|', which no
    // path holds.
    for (size_t i = 0; i < folder.size(); ++i)
        if (((path.get()[i] ^ folder.get()[i]) & ~0x20) != 0)
            return false;
    return true;
}

CERTIS_RARELY size_t errorNumber(DWORD error, char* buffer) {
    memcpy(buffer, "error ", 6);
    size_t length = 7;
    for (DWORD rest = error; rest >= 10; rest /= 10)
        ++length;
    buffer[length] = '\0';
    const size_t written = length;
    do
        buffer[--length] = static_cast<char>('0' + error % 10);
    while ((error /= 10) != 0);
    return written;
}

// Puts `name` in `folder` into `candidate` and tells whether that file is
// there: 1 it is, 0 it is not, -1 there is no such folder. Out of line: each
// place of the search calls it.
__attribute__((noinline)) CERTIS_RARELY int fileInFolder(const wchar_t* folder, size_t folderLength,
                                                         const WideText& name,
                                                         WideText& candidate) {
    while (folderLength > 0 && isSeparator(folder[folderLength - 1]))
        --folderLength;
    static const wchar_t separator[] = L"\\";
    candidate.setSize(0);
    if (folderLength == 0 || !candidate.append(folder, folderLength) ||
        !candidate.append(separator, 1) || !candidate.append(name.get(), name.size()))
        return -1;
    return isFile(candidate.get()) ? 1 : 0;
}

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

namespace {

// The host library the registration handed the plugin to. No reference is
// kept: the host library outlives the plugins it holds, and the search reads
// the module's file through the loader's own list, so that a handle whose
// module has gone finds nothing.
void* volatile hostLibrary = nullptr;

} // namespace

CERTIS_RARELY HMODULE registeredHostLibrary() {
    return static_cast<HMODULE>(
        InterlockedCompareExchangePointer(const_cast<void**>(&hostLibrary), nullptr, nullptr));
}

namespace {

// The module whose image holds `address`, with `flags` of GetModuleHandleExW
// on top; null when none does.
__attribute__((noinline)) HMODULE moduleAt(DWORD flags, const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | flags,
                            static_cast<LPCWSTR>(address), &module))
        return nullptr;
    return module;
}

} // namespace

CERTIS_RARELY HMODULE thisModule() {
    // The module that holds this code stays loaded while it runs.
    return moduleAt(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                    reinterpret_cast<const void*>(&thisModule));
}

} // namespace win32

using namespace win32;

namespace {

// Loads the library at the absolute `path` so that its own dependencies
// resolve from its folder and the system folders, and never from the
// current folder or PATH: nor from the folder set by SetDllDirectoryW when it
// is relative, which the process's own folders (the added ones) would take in.
CERTIS_RARELY HMODULE loadByPath(const wchar_t* path) {
    if (searchFlagsSupported()) {
        WideText folder;
        const DWORD dependencies = dllDirectory(folder) < 0 ? LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                                                  LOAD_LIBRARY_SEARCH_SYSTEM32
                                                            : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
        return LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | dependencies);
    }
    // The older way: the dependencies are looked for in the library's folder
    // first, then along the standard search.
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Tells the trace's watch of a load about a place, with the path in UTF-8
// (one that does not fit, or has no UTF-8 form, as "?"). The search ends at
// the first file.
CERTIS_RARELY bool tellLoad(void* context, SearchPlace place, Finding finding, const WideText* path,
                            const char* detail) {
    const LoadWatch* watch = static_cast<const LoadWatch*>(context);
    char text[1024];
    const char* shown = nullptr;
    if (path != nullptr)
        shown = path->toUtf8(text, sizeof text) ? text : "?";
    watch->searched(watch->context, place, finding, shown, detail);
    return false;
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

CERTIS_RARELY ModuleHandle loadLibrary(const char* path, const LoadWatch* watch) {
    WideText wide, found;
    HMODULE module = nullptr;
    if (path == nullptr || !wide.assignUtf8(path)) {
        SetLastError(ERROR_INVALID_NAME);
    } else if (!isBareName(wide.get())) {
        // Never resolved against the current folder, where anyone may have
        // put a file of that name.
        if (!isAbsolute(wide.get(), wide.size()))
            SetLastError(ERROR_BAD_PATHNAME);
        else if ((module = loadByPath(wide.get())) == nullptr)
            found.append(wide.get(), wide.size());
    } else {
        Watch tracing = {&tellLoad, const_cast<LoadWatch*>(watch)};
        Search<false> search(wide, found, watch != nullptr ? &tracing : nullptr);
        if (!search.run(module, nullptr))
            SetLastError(ERROR_MOD_NOT_FOUND);
        else if (module == nullptr)
            module = loadByPath(found.get());
    }
    if (module == nullptr && watch != nullptr)
        tellFailure(*watch, path, found);
    return reinterpret_cast<ModuleHandle>(module);
}

void setHostLibrary(ModuleHandle module) {
    InterlockedExchangePointer(const_cast<void**>(&hostLibrary), module);
}

void freeLibrary(ModuleHandle module) {
    if (module != nullptr)
        FreeLibrary(static_cast<HMODULE>(module));
}

ModuleHandle referenceModuleAt(const void* address) {
    return reinterpret_cast<ModuleHandle>(moduleAt(0, address));
}

CERTIS_RARELY bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    return module != nullptr && moduleFileUtf8(static_cast<HMODULE>(module), buffer, size);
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

} // namespace platform
