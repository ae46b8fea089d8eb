// Win32 back end of the tools' platform seam. Paths arrive as UTF-8 and
// reach the system through the UTF-16 calls only.
#include "platform/ProcessTools.h"
#include "platform/TextWin32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which they need.
#include <io.h>
#include <malloc.h>
#include <tlhelp32.h>

#include <string.h>

#include <string>
#include <vector>

namespace platform {

// Does the same jobs through Win32 calls, converting text at the border: widen turns UTF-8 into
// NUL-terminated UTF-16 for the system, and narrow brings results back. Both size the text with a
// first call and fill it with a second, and a failed conversion makes the calling function fail or
// fall back. runProcess quotes the arguments into one command line, starts the child with its
// output on a pipe, and alternates between draining that pipe and waiting for the process until it
// ends or its time is up.
const char* const pathSeparator = "\\";

double processCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1.0;
    // Joins the two 32-bit halves; the sum of kernel and user time is then in 100 ns units, so
    // 25,000,000 ticks are 2500 ms.
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    const uint64_t used = ticks(kernel) + ticks(user);
    // A process that has run has used some CPU; none at all means the
    // platform keeps no count (Wine).
    return used == 0 ? -1.0 : used / 10000.0; // 100 ns units
}

namespace {

// UTF-16 text with its NUL. A vector rather than std::wstring, whose
// library instantiation would add some 35 KB to each program.
typedef std::vector<wchar_t> Wide;

// UTF-8 to UTF-16 and back; false for text that is not valid in the other.
bool widen(const char* text, Wide& wide) {
    // The size includes the NUL, so even empty text needs one unit and 0 is left to mean failure.
    const size_t needed = win32::toUtf16(text, nullptr, 0);
    if (needed == 0)
        return false;
    wide.assign(needed, L'\0');
    return win32::toUtf16(text, wide.data(), needed) == needed;
}

bool narrow(const wchar_t* text, size_t length, std::string& utf8) {
    const size_t needed = win32::toUtf8(text, length, nullptr, 0);
    if (needed == 0)
        return false;
    utf8.assign(needed, '\0');
    if (win32::toUtf8(text, length, &utf8[0], needed) != needed)
        return false;
    // Drops the NUL that the conversion wrote: abc needs 4 bytes and leaves a string of 3.
    utf8.resize(needed - 1);
    return true;
}

// The module's file name, however long: the buffer grows until it fits.
bool moduleFileName(HMODULE module, std::string& path) {
    Wide name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0)
            return false;
        // A cut name returns the full buffer size, so just a smaller length is complete. The
        // buffer doubles from 260 units up to 66560, where the check below gives up.
        if (length < name.size())
            return narrow(name.data(), length, path);
        if (name.size() >= 65536) // past the longest path there is
            return false;
        name.resize(name.size() * 2);
    }
}

} // namespace

std::string fromUtf16(const wchar_t* text) {
    std::string utf8;
    // Failure gives an empty string, which a caller cannot tell from empty input.
    return narrow(text, wcslen(text), utf8) ? utf8 : std::string();
}

bool modulePath(ModuleHandle module, std::string& path) {
    // Null is refused here because GetModuleFileNameW would take it to mean the executable.
    return module != nullptr && moduleFileName(static_cast<HMODULE>(module), path);
}

bool modulePathAt(const void* address, std::string& path) {
    HMODULE module = nullptr;
    // Looks the module up by an address inside it. The reference count stays as it was, so there
    // is no handle to release, but nothing keeps the module loaded either.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return false;
    return moduleFileName(module, path);
}

// Not inlined, so that its own frame is the one the walk skips.
__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
    const DWORD most = capacity < 62 ? static_cast<DWORD>(capacity) : 62; // the call's limit
    return RtlCaptureStackBackTrace(1, most, frames, nullptr);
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

bool makeDirectory(const char* path) {
    Wide wide;
    if (!widen(path, wide))
        return false;
    if (CreateDirectoryW(wide.data(), nullptr))
        return true;
    // Creation also fails when the name exists; that is success if it is a folder, and failure if
    // it is a file.
    const DWORD attributes = GetFileAttributesW(wide.data());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool replaceFile(const char* from, const char* to) {
    Wide wideFrom, wideTo;
    // Without the flag an existing target would make the move fail. Copying is not allowed for, so
    // a file cannot be moved to another volume this way.
    return widen(from, wideFrom) && widen(to, wideTo) &&
           MoveFileExW(wideFrom.data(), wideTo.data(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void writeText(FILE* stream, const std::string& text) {
    // WriteConsoleW goes around stdio's buffer, so text written earlier must leave it first to
    // keep the order.
    fflush(stream);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    // GetConsoleMode fails for files and pipes, which therefore get the bytes unchanged, as does
    // text that widen rejects.
    DWORD mode = 0;
    Wide wide;
    // A console shows UTF-16 whatever its code page; the bytes as they are
    // would show as that code page's characters.
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) &&
        widen(text.c_str(), wide)) {
        DWORD written = 0;
        // The count leaves out the NUL that widen added.
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size() - 1), &written, nullptr);
        return;
    }
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
}

void terminateProcess(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    // Keeps control from returning to the caller, whatever the call above does.
    for (;;) {
    }
}

long threadCount() {
    // A thread snapshot covers the whole system whatever process id is passed, so the entries are
    // filtered by owner below.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = GetCurrentProcessId();
    long count = 0;
    THREADENTRY32 entry;
    // Thread32First fails unless the size is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    CloseHandle(snapshot);
    return count;
}

long handleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<long>(count) : -1;
}

long heapInUse() {
    _HEAPINFO info;
    // A null entry starts the walk at the first block; each call then continues from what the last
    // one left in info.
    info._pentry = nullptr;
    long used = 0;
    int status;
    while ((status = _heapwalk(&info)) == _HEAPOK)
        used += info._useflag == _USEDENTRY ? static_cast<long>(info._size) : 0;
    // A walk that stops for another reason, such as a damaged block, gives -1 and not the partial
    // sum.
    return status == _HEAPEND || status == _HEAPEMPTY ? used : -1;
}

bool lastLoadError(const char* path, std::string& text) {
    // Read before anything else, since other system calls may overwrite it. For the same reason
    // the caller must come here straight after the failed load.
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS)
        return false;
    wchar_t wide[512];
    // Inserts are ignored because no arguments are passed for them, so a %1 stays in the text and
    // is filled in below. On failure the length is 0 and the fallback text is used.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, wide, sizeof wide / sizeof wide[0], nullptr);
    while (length > 0 &&
           (wide[length - 1] == L'\r' || wide[length - 1] == L'\n' || wide[length - 1] == L' '))
        --length;
    std::string message;
    if (!narrow(wide, length, message) || message.empty())
        message = "no text for this error";
    // For error 193 and a.dll, "%1 is not a valid Win32 application." becomes "a.dll is not a
    // valid Win32 application. (error 193)".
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
    // The first call counts the NUL and this one does not: C:\Windows\system32 gives 20, then 19.
    // A length not below the size means the path did not fit.
    const UINT length = GetSystemDirectoryW(wide.data(), needed);
    return length != 0 && length < needed && narrow(wide.data(), length, path);
}

bool setEnvironment(const char* name, const char* value) {
    // This changes the environment that the system keeps and child processes inherit; the C
    // runtime's own copy, which getenv reads, is not updated.
    Wide wideName, wideValue;
    return widen(name, wideName) && widen(value, wideValue) &&
           SetEnvironmentVariableW(wideName.data(), wideValue.data()) != 0;
}

namespace {

// One argument as the C runtime's parser reads it back: quoted when it holds
// a blank or a quote, backslashes doubled only before a quote.
void appendArgument(std::string& line, const char* argument) {
    if (!line.empty())
        line += ' ';
    // An empty argument must be quoted too, or it would vanish from the line.
    if (argument[0] != '\0' && strpbrk(argument, " \t\"") == nullptr) {
        line += argument;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char* c = argument;; ++c) {
        if (*c == '\\') {
            ++backslashes;
            continue;
        }
        if (*c == '\0' || *c == '"')
            line.append(*c == '"' ? backslashes * 2 + 1 : backslashes * 2, '\\');
        else
            line.append(backslashes, '\\');
        backslashes = 0;
        if (*c == '\0')
            break;
        line += *c;
    }
    line += '"';
}

// Reads what is in the pipe now; false at its end.
bool drain(HANDLE pipe, bool block, OutputSink sink, void* context) {
    char data[4096];
    for (;;) {
        DWORD available = 0;
        // Fails once the writers are gone and the pipe is empty, which is how its end is noticed.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0 && !block)
            return true;
        DWORD got = 0;
        // Asking for no more than is there keeps ReadFile from waiting: 10,000 bytes are read as
        // 4096, 4096 and 1808. With nothing there, which gets this far just when block is set, it
        // waits for data or the end.
        const DWORD wanted =
            available == 0 ? sizeof data : (available < sizeof data ? available : sizeof data);
        if (!ReadFile(pipe, data, wanted, &got, nullptr))
            return false;
        if (got > 0 && sink != nullptr)
            sink(context, data, got);
    }
}

} // namespace

int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context) {
    if (arguments == nullptr || arguments[0] == nullptr)
        return -1;
    std::string line;
    for (const char* const* argument = arguments; *argument != nullptr; ++argument)
        appendArgument(line, *argument);
    Wide program, commandLine;
    if (!widen(arguments[0], program) || !widen(line.c_str(), commandLine))
        return -1;

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return -1;
    // Both ends were created inheritable; the child is to get the write end alone, so that closing
    // this read end leaves the pipe without a reader.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // NUL as standard input gives the child an immediate end of file instead of this process's
    // input.
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process;
    // The program is named separately, so the system neither searches PATH nor guesses it from the
    // line. The command line must be writable, since CreateProcessW may change it in place. Handle
    // inheritance is on for the three standard handles.
    const BOOL started = CreateProcessW(program.data(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
    // The child has its own copy. While this one stayed open the pipe would not end, and the
    // blocking drain below would wait forever.
    CloseHandle(writeEnd);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (!started) {
        CloseHandle(readEnd);
        return -1;
    }
    CloseHandle(process.hThread);

    // Unsigned subtraction keeps elapsed times right when the tick count wraps: from 0xFFFFFFF0 to
    // 0x10 is 32 ms.
    const DWORD start = GetTickCount();
    bool timedOut = false;
    for (;;) {
        if (!drain(readEnd, false, sink, context))
            break;
        // The 10 ms wait is also the pause between two looks at the pipe.
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) {
            // Ended: the rest is in the pipe, which ends once it is read.
            drain(readEnd, true, sink, context);
            break;
        }
        if (GetTickCount() - start > timeoutMs) {
            TerminateProcess(process.hProcess, 1);
            timedOut = true;
            break;
        }
    }
    // Its output may end before it does.
    const DWORD spent = GetTickCount() - start;
    // A child that closed its output early gets what is left of its time: with a limit of 5000 ms
    // and 1200 spent, 3800. With nothing left, this just checks whether it has ended.
    if (!timedOut &&
        WaitForSingleObject(process.hProcess, spent < timeoutMs ? timeoutMs - spent : 0) !=
            WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        timedOut = true;
    }
    // TerminateProcess may return before the process is gone, so its end is awaited before the
    // exit code is read.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &exitCode) != 0;
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    // The code is passed on as a signed value, so 0xC0000005 comes out as -1073741819, and a child
    // that exits with 0xFFFFFFFF looks like a failure to run.
    return timedOut || !known ? -1 : static_cast<int>(exitCode);
}

} // namespace platform
