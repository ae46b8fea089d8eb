// Win32 back end: files, folders and module paths.
#include "osutil/Files.h"
#include "osutil/WideWin32.h"
#include "platform/win32/TextWin32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string.h>

#include <string>
#include <vector>

// The system's random generator, "RtlGenRandom", in ADVAPI32.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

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
        // On success the length leaves out the terminator. A name that was cut returns the full
        // buffer size instead, so only a smaller value proves that it fitted.
        if (length < name.size())
            return narrow(name.data(), length, path);
        // 260 doubles up to 33280, which is still below the limit, so a last try is made with
        // 66560 before giving up.
        if (name.size() >= 65536) // past the longest path there is
            return false;
        name.resize(name.size() * 2);
    }
}

// The system's text for an error code, and its number.
std::string errorText(DWORD error) {
    wchar_t wide[512];
    // Without IGNORE_INSERTS, a message holding "%1" would need arguments, and none are passed
    // here.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
    // System messages end in a full stop and a line break. They go, so that the number can follow:
    // "Access is denied (error 5)".
    while (length > 0 && (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' ||
                          wide[length - 1] == L' ' || wide[length - 1] == L'.'))
        --length;
    std::string message;
    // A code the system has no text for leaves the length at 0, and the fallback is used; the
    // number is still added.
    if (!narrow(wide, length, message) || message.empty())
        message = "no text for this error";
    return message + " (error " + std::to_string(error) + ")";
}

} // namespace

const char* const pathSeparator = "\\";

bool modulePath(platform::ModuleHandle module, std::string& path) {
    // Null is refused here because GetModuleFileNameW would take it to mean the program itself,
    // which is what executablePath relies on.
    return module != nullptr && moduleFileName(static_cast<HMODULE>(module), path);
}

bool modulePathAt(const void* address, std::string& path) {
    HMODULE module = nullptr;
    // FROM_ADDRESS makes the second argument an address inside the module instead of a name.
    // UNCHANGED_REFCOUNT takes no reference, so there is none to release.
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
    // fopen would read the name in the process's code page; the wide call takes UTF-16, so names
    // outside that code page can be opened too.
    return _wfopen(widePath.data(), wideMode.data());
}

bool removeFile(const char* path) {
    Wide wide;
    // DeleteFileW refuses folders and read-only files.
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
    // Read before GetFileAttributesW, which may replace the last error.
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(wide.data());
    // Looks at what is there instead of at the error code: a folder that exists is a success,
    // whatever reason CreateDirectoryW gave.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    if (reason != nullptr)
        *reason = attributes != INVALID_FILE_ATTRIBUTES ? "a file of that name is in the way"
                                                        : errorText(error);
    return false;
}

bool replaceFile(const char* from, const char* to) {
    Wide wideFrom, wideTo;
    // Without MOVEFILE_COPY_ALLOWED, moving a file to another volume fails instead of turning into
    // a copy and a delete.
    return widen(from, wideFrom) && widen(to, wideTo) &&
           MoveFileExW(wideFrom.data(), wideTo.data(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool lastLoadError(const char* path, std::string& text) {
    // Must be the first call here, and the caller must come straight from the failed load: other
    // system calls may change the last error.
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS)
        return false;
    wchar_t wide[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
    // Unlike errorText, this keeps the closing full stop, as the message stays a sentence of its
    // own.
    while (length > 0 &&
           (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' '))
        --length;
    std::string message;
    if (!narrow(wide, length, message) || message.empty())
        message = "no text for this error";
    // IGNORE_INSERTS leaves the placeholder in the text. For error 193, "%1 is not a valid Win32
    // application." gets the library's path in its place, or "the library" when `path` is null.
    const size_t insert = message.find("%1");
    if (insert != std::string::npos)
        message.replace(insert, 2, path != nullptr ? path : "the library");
    text = message + " (error " + std::to_string(error) + ")";
    return true;
}

bool systemDirectory(std::string& path) {
    // Asked with no buffer, the function returns the size needed with the terminator; the second
    // call returns the length without it. That is why `length < needed` means that the text
    // fitted.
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
    // Where nothing is redirected, all three names are the same folder; only a 32-bit process on
    // 64-bit Windows changes `nativeReadable` below.
    folders.native = folders.named;
    folders.nativeReadable = folders.named;
#if defined(_WIN64)
    // A 64-bit program runs only on 64-bit Windows and reaches System32 under its own name.
    folders.windows64 = true;
#else
    BOOL wow64 = FALSE;
    // Wow64 is the layer that runs 32-bit programs on 64-bit Windows, so being in it also tells
    // that the system is 64-bit.
    folders.windows64 = IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
    if (folders.windows64) {
        // The alias through which a 32-bit process reaches the real System32.
        std::string windows;
        const UINT needed = GetWindowsDirectoryW(nullptr, 0);
        // The extra element keeps the buffer from being empty when `needed` is 0; that failure is
        // caught through `length` below.
        Wide wide(needed + 1, L'\0');
        const UINT length = needed != 0 ? GetWindowsDirectoryW(wide.data(), needed) : 0;
        if (length == 0 || length >= needed || !narrow(wide.data(), length, windows))
            return false;
        // A 32-bit process that opens System32 is redirected to SysWOW64, so `native` keeps the
        // folder's real name and this holds the path to read it by, such as
        // "C:\Windows\Sysnative".
        folders.nativeReadable = windows + "\\Sysnative";
    }
#endif
    if (folders.windows64) {
        // Asked only on 64-bit Windows, since a 32-bit system has no such folder and the call
        // would fail.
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
    // Another thread may have changed to a longer folder between the two calls; the result is then
    // a needed size, not a length.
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
    // Works on the text and the current folder without checking that the file exists. It also
    // folds dots: "C:\a\..\b" becomes "C:\b", where the Posix back end leaves them in.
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

bool randomBytes(void* buffer, size_t size) {
    // The system's generator, as the C runtime's rand_s uses it.
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ULONG part = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
        if (!SystemFunction036(out, part))
            return false;
        out += part;
        size -= part;
    }
    return true;
}

namespace {

// The current user's SID, from this process's token.
bool currentUser(std::vector<unsigned char>& sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size > 0 ? size : 1);
    const bool known = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!known)
        return false;
    const PSID id = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    if (!IsValidSid(id))
        return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(id);
    sid.assign(bytes, bytes + GetLengthSid(id));
    return true;
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    std::string narrowed = "an unknown SID";
    if (ConvertSidToStringSidW(sid, &text)) {
        narrow(text, wcslen(text), narrowed);
        LocalFree(text);
    }
    return narrowed;
}

} // namespace

bool makePrivateTemporaryFolder(const char* prefix, std::string& path) {
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    std::string folder;
    if (length == 0 || length > MAX_PATH || !narrow(temporary, length, folder))
        return false;
    if (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    // Full access for this user alone, for the folder and what is made in
    // it, and nothing that the temporary folder would pass on.
    std::vector<unsigned char> user;
    if (!currentUser(user))
        return false;
    const PSID sid = user.data();
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    std::vector<unsigned char> aclBytes(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    // A name that no other process can know beforehand; CreateDirectory
    // fails for one that exists, so that none can be taken over.
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[16];
        if (!randomBytes(random, sizeof random))
            return false;
        std::string candidate = folder + "\\" + prefix;
        static const char digits[] = "0123456789abcdef";
        for (const unsigned char byte : random) {
            candidate += digits[byte >> 4];
            candidate += digits[byte & 15];
        }
        Wide wide;
        if (!widen(candidate.c_str(), wide))
            return false;
        if (CreateDirectoryW(wide.data(), &attributes)) {
            path = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    return false;
}

bool onlyOwnerMayEnter(const std::string& path, std::string& why) {
    Wide wide;
    std::vector<unsigned char> user;
    if (!widen(path.c_str(), wide) || !currentUser(user)) {
        why = "cannot read the folder's or this user's identity";
        return false;
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        why = "cannot read its DACL";
        return false;
    }
    // What it grants, entry by entry (inherited ones too): whether the
    // descriptor says it is protected, not every system keeps.
    why.clear();
    if (dacl == nullptr)
        why = "it has no DACL, which lets everyone in";
    // Wine, where the file system keeps no descriptor, shows the Unix mode
    // as one: the owner, the system itself (LocalSystem), and everyone for
    // what others may do. The system is no other user.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    std::string others;
    for (DWORD i = 0; dacl != nullptr && why.empty() && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            why = "cannot read its DACL";
            break;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            why = "its DACL has an entry of type " + std::to_string(header->AceType);
            break;
        }
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        if (!EqualSid(sid, user.data()) && !(wine && IsWellKnownSid(sid, WinLocalSystemSid)))
            others += (others.empty() ? "" : ", ") + sidText(sid);
    }
    if (why.empty() && !others.empty())
        why = "its DACL grants " + others + " besides " + sidText(user.data());
    LocalFree(descriptor);
    return why.empty();
}

bool writeHeldFile(const std::string& path, const void* data, size_t size, HeldFile& file,
                   std::string& reason) {
    Wide wide;
    if (!widen(path.c_str(), wide)) {
        reason = "the name is not valid text";
        return false;
    }
    const HANDLE writing = CreateFileW(wide.data(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (writing == INVALID_HANDLE_VALUE) {
        reason = errorText(GetLastError());
        return false;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    bool written = true;
    for (size_t done = 0; written && done < size;) {
        DWORD wrote = 0;
        const DWORD part = size - done > 0x100000 ? 0x100000 : static_cast<DWORD>(size - done);
        written = WriteFile(writing, bytes + done, part, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    if (!written)
        reason = errorText(GetLastError());
    // The loader opens the file sharing no writing: the writing handle must
    // go. A reading one that shares writing bridges to one that does not,
    // which fails if anyone opened it for writing meanwhile.
    const HANDLE bridge =
        written ? CreateFileW(wide.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                : INVALID_HANDLE_VALUE;
    CloseHandle(writing);
    const HANDLE holding = bridge != INVALID_HANDLE_VALUE
                               ? CreateFileW(wide.data(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                               : INVALID_HANDLE_VALUE;
    if (written && holding == INVALID_HANDLE_VALUE)
        reason = "cannot hold it: " + errorText(GetLastError());
    if (bridge != INVALID_HANDLE_VALUE)
        CloseHandle(bridge);
    if (holding == INVALID_HANDLE_VALUE) {
        DeleteFileW(wide.data());
        return false;
    }
    file.handle = reinterpret_cast<intptr_t>(holding);
    return true;
}

void releaseHeldFile(HeldFile& file) {
    if (file.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file.handle = -1;
}

bool openableForWriting(const std::string& path) {
    Wide wide;
    if (!widen(path.c_str(), wide))
        return false;
    const HANDLE file = CreateFileW(wide.data(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

bool removeFolder(const std::string& path) {
    Wide wide;
    // RemoveDirectoryW takes only an empty folder, as rmdir does on Posix.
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
    // Most folders at least hold ".", but an empty drive root matches nothing and reports this
    // error. A folder that does not exist gives a different one, and so false.
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND; // an empty folder
    do {
        FolderEntry entry;
        // In a do-while loop `continue` goes to the condition, so FindNextFileW still moves on. A
        // name that cannot be converted is left out of the list.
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
