// Win32 back end: files, folders and module paths.
#include "osutil/Files.h"
#include "osutil/WideWin32.h"
#include "platform/win32/TextWin32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string.h>

#include <string>

namespace osutil {

namespace {

// The module's file name, however long: the buffer grows until it fits.
bool moduleFileName(HMODULE module, std::string& path) {
    Wide name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return false;
        if (length < name.size())
            return narrow(name.data(), length, path);
        if (name.size() >= 65536) // past the longest path there is
            return false;
        name.resize(name.size() * 2);
    }
}

// The system's text for an error code, and its number.
std::string errorText(DWORD error) {
    wchar_t wide[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                          wide[length - 1] == L' ' || wide[length - 1] == L'.'))
        --length;
    std::string message;
    if (!narrow(wide, length, message) || message.empty())
        message = "no text for this error";
    return message + " (error " + std::to_string(error) + ")";
}

} // namespace

const char* const pathSeparator = "\\";

bool modulePath(platform::ModuleHandle module, std::string& path) {
    return module != nullptr && moduleFileName(static_cast<HMODULE>(module), path);
}

bool modulePathAt(const void* address, std::string& path) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return false;
    return moduleFileName(module, path);
}

bool executablePath(std::string& path) {
    return moduleFileName(nullptr, path);
}

FILE* openFile(const char* path, const char* mode) {
    Wide widePath, wideMode;
    if (!widen(path, widePath) || !widen(mode, wideMode))
        return nullptr;
    return _wfopen(widePath.data(), wideMode.data());
}

bool removeFile(const char* path) {
    Wide wide;
    return widen(path, wide) && DeleteFileW(wide.data()) != 0;
}

bool makeDirectory(const char* path, std::string* reason) {
    Wide wide;
    if (!widen(path, wide)) {
        if (reason != nullptr)
            *reason = "the name is not valid text";
        return false;
    }
    if (CreateDirectoryW(wide.data(), nullptr))
        return true;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.data());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    if (reason != nullptr)
        *reason = attributes != INVALID_FILE_ATTRIBUTES ? "a file of that name is in the way"
                                                        : errorText(error);
    return false;
}

bool replaceFile(const char* from, const char* to) {
    Wide wideFrom, wideTo;
    return widen(from, wideFrom) && widen(to, wideTo) &&
           MoveFileExW(wideFrom.data(), wideTo.data(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool lastLoadError(const char* path, std::string& text) {
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS)
        return false;
    wchar_t wide[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
    while (length > 0 &&
           (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' '))
        --length;
    std::string message;
    if (!narrow(wide, length, message) || message.empty())
        message = "no text for this error";
    const size_t insert = message.find("%1");
    if (insert != std::string::npos)
        message.replace(insert, 2, path != nullptr ? path : "the library");
    text = message + " (error " + std::to_string(error) + ")";
    return true;
}

bool systemDirectory(std::string& path) {
    const UINT needed = GetSystemDirectoryW(nullptr, 0);
    if (needed == 0)
        return false;
    Wide wide(needed, L'\0');
    const UINT length = GetSystemDirectoryW(wide.data(), needed);
    return length != 0 && length < needed && narrow(wide.data(), length, path);
}

bool systemFolders(SystemFolders& folders) {
    folders = SystemFolders();
    if (!systemDirectory(folders.named))
        return false;
    folders.native = folders.named;
    folders.nativeReadable = folders.named;
#if defined(_WIN64)
    folders.windows64 = true;
#else
    BOOL wow64 = FALSE;
    folders.windows64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    if (folders.windows64) {
        // The alias through which a 32-bit process reaches the real System32.
        std::string windows;
        const UINT needed = GetWindowsDirectoryW(nullptr, 0);
        Wide wide(needed + 1, L'\0');
        const UINT length = needed != 0 ? GetWindowsDirectoryW(wide.data(), needed) : 0;
        if (length == 0 || length >= needed || !narrow(wide.data(), length, windows))
            return false;
        folders.nativeReadable = windows + "\\Sysnative";
    }
#endif
    if (folders.windows64) {
        const UINT needed = GetSystemWow64DirectoryW(nullptr, 0);
        Wide wide(needed + 1, L'\0');
        const UINT length = needed != 0 ? GetSystemWow64DirectoryW(wide.data(), needed) : 0;
        if (length == 0 || length >= needed || !narrow(wide.data(), length, folders.wow64))
            return false;
    }
    return true;
}

bool currentDirectory(std::string& path) {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0)
        return false;
    Wide wide(needed, L'\0');
    const DWORD length = GetCurrentDirectoryW(needed, wide.data());
    if (length == 0 || length >= needed)
        return false;
    // Its root keeps its separator ("C:\"); any other folder has none.
    if (length > 3 && (wide[length - 1] == L'\\' || wide[length - 1] == L'/'))
        return narrow(wide.data(), length - 1, path);
    return narrow(wide.data(), length, path);
}

bool absolutePath(const std::string& path, std::string& absolute) {
    Wide wide;
    if (!widen(path.c_str(), wide))
        return false;
    const DWORD needed = GetFullPathNameW(wide.data(), 0, nullptr, nullptr);
    if (needed == 0)
        return false;
    Wide full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.data(), needed, full.data(), nullptr);
    return length != 0 && length < needed && narrow(full.data(), length, absolute);
}

bool isFile(const std::string& path) {
    Wide wide;
    if (!widen(path.c_str(), wide))
        return false;
    const DWORD attributes = GetFileAttributesW(wide.data());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

// The file's identity, from a handle that reads nothing (a folder too).
bool identity(const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
    Wide wide;
    if (!widen(path.c_str(), wide))
        return false;
    const HANDLE file =
        CreateFileW(wide.data(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    return known;
}

// As the file system compares names: without regard to case, either
// separator alike.
bool sameSpelling(const std::string& a, const std::string& b) {
    Wide first, second;
    if (!widen(a.c_str(), first) || !widen(b.c_str(), second) || first.size() != second.size())
        return false;
    for (size_t i = 0; i < first.size(); ++i) {
        const wchar_t x = first[i] == L'/' ? L'\\' : first[i];
        const wchar_t y = second[i] == L'/' ? L'\\' : second[i];
        if (x != y && CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(x))) !=
                          CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(y))))
            return false;
    }
    return true;
}

} // namespace

bool sameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    if (identity(a, first) && identity(b, second))
        return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
               first.nFileIndexHigh == second.nFileIndexHigh &&
               first.nFileIndexLow == second.nFileIndexLow;
    std::string fullA, fullB;
    return absolutePath(a, fullA) && absolutePath(b, fullB) && sameSpelling(fullA, fullB);
}

bool shortPath(const std::string& path, std::string& shortened) {
    Wide wide;
    if (!widen(path.c_str(), wide))
        return false;
    const DWORD needed = GetShortPathNameW(wide.data(), nullptr, 0);
    if (needed == 0)
        return false;
    Wide result(needed, L'\0');
    const DWORD length = GetShortPathNameW(wide.data(), result.data(), needed);
    return length != 0 && length < needed && narrow(result.data(), length, shortened);
}

platform::ModuleHandle loadLibraryAt(const std::string& path) {
    // A path of UTF-8 goes the product's own way.
    if (platform::win32::toUtf16(path.c_str(), nullptr, 0) != 0)
        return platform::loadLibrary(path.c_str());
    Wide wide;
    if (!widen(path.c_str(), wide)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // As platform::loadLibrary loads a full path: its dependencies from its
    // folder and the system folders where this Windows has those flags
    // (AddDllDirectory came with them), the older way elsewhere.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const bool flags = kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
    return LoadLibraryExW(wide.data(), nullptr,
                          flags
                              ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                              : LOAD_WITH_ALTERED_SEARCH_PATH);
}

bool makeTemporaryFolder(const char* prefix, std::string& path) {
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    std::string folder;
    if (length == 0 || length > MAX_PATH || !narrow(temporary, length, folder))
        return false;
    if (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    // A name no other process takes: this one's id, the time and a count;
    // CreateDirectory fails for one that exists.
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate =
            folder + "\\" + prefix + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount()) + "-" + std::to_string(++counter);
        Wide wide;
        if (!widen(candidate.c_str(), wide))
            return false;
        if (CreateDirectoryW(wide.data(), nullptr)) {
            path = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool removeFolder(const std::string& path) {
    Wide wide;
    return widen(path.c_str(), wide) && RemoveDirectoryW(wide.data()) != 0;
}

bool isFolder(const std::string& path) {
    Wide wide;
    if (!widen(path.c_str(), wide))
        return false;
    const DWORD attributes = GetFileAttributesW(wide.data());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool listFolder(const std::string& path, std::vector<FolderEntry>& entries) {
    entries.clear();
    Wide pattern;
    if (!widen((path + "\\*").c_str(), pattern))
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(pattern.data(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty folder
    do {
        FolderEntry entry;
        if (!narrow(found.cFileName, wcslen(found.cFileName), entry.name) || entry.name == "." ||
            entry.name == "..")
            continue;
        entry.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.push_back(entry);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

} // namespace osutil
