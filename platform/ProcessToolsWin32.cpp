// Win32 back end of the tools' platform seam.
#include "platform/ProcessTools.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// After <windows.h>, which they need.
#include <malloc.h>
#include <tlhelp32.h>

#include <string.h>

#include <string>

namespace platform {

const char* const pathSeparator = "\\";

double processCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1.0;
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    const uint64_t used = ticks(kernel) + ticks(user);
    // A process that has run has used some CPU; none at all means the
    // platform keeps no count (Wine).
    return used == 0 ? -1.0 : used / 10000.0; // 100 ns units
}

bool modulePath(ModuleHandle module, char* buffer, size_t size) {
    if (module == nullptr || size == 0)
        return false;
    const DWORD length =
        GetModuleFileNameA(static_cast<HMODULE>(module), buffer, static_cast<DWORD>(size));
    return length != 0 && length < size;
}

bool modulePathAt(const void* address, char* buffer, size_t size) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(address), &module))
        return false;
    return modulePath(module, buffer, size);
}

// Not inlined, so that its own frame is the one the walk skips.
__attribute__((noinline)) size_t captureStack(void** frames, size_t capacity) {
    const DWORD most = capacity < 62 ? static_cast<DWORD>(capacity) : 62; // the call's limit
    return RtlCaptureStackBackTrace(1, most, frames, nullptr);
}

bool executablePath(char* buffer, size_t size) {
    return modulePath(GetModuleHandleA(nullptr), buffer, size);
}

bool makeDirectory(const char* path) {
    if (CreateDirectoryA(path, nullptr))
        return true;
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool replaceFile(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

void terminateProcess(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }
}

long threadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = GetCurrentProcessId();
    long count = 0;
    THREADENTRY32 entry;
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
    info._pentry = nullptr;
    long used = 0;
    int status;
    while ((status = _heapwalk(&info)) == _HEAPOK)
        used += info._useflag == _USEDENTRY ? static_cast<long>(info._size) : 0;
    return status == _HEAPEND || status == _HEAPEMPTY ? used : -1;
}

bool lastLoadError(const char* path, char* buffer, size_t size) {
    const DWORD error = GetLastError();
    if (size == 0 || error == ERROR_SUCCESS)
        return false;
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 &&
           (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        --length;
    std::string message(text, length);
    if (message.empty())
        message = "no text for this error";
    const size_t insert = message.find("%1");
    if (insert != std::string::npos)
        message.replace(insert, 2, path != nullptr ? path : "the library");
    message += " (error " + std::to_string(error) + ")";
    if (message.size() + 1 > size)
        message.resize(size - 1);
    memcpy(buffer, message.c_str(), message.size() + 1);
    return true;
}

bool systemDirectory(char* buffer, size_t size) {
    const UINT length = GetSystemDirectoryA(buffer, static_cast<UINT>(size));
    return length != 0 && length < size;
}

bool setEnvironment(const char* name, const char* value) {
    return SetEnvironmentVariableA(name, value) != 0;
}

namespace {

// One argument as the C runtime's parser reads it back: quoted when it holds
// a blank or a quote, backslashes doubled only before a quote.
void appendArgument(std::string& line, const char* argument) {
    if (!line.empty())
        line += ' ';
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
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0 && !block)
            return true;
        DWORD got = 0;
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

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return -1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process;
    const BOOL started = CreateProcessA(arguments[0], &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (!started) {
        CloseHandle(readEnd);
        return -1;
    }
    CloseHandle(process.hThread);

    const DWORD start = GetTickCount();
    bool timedOut = false;
    for (;;) {
        if (!drain(readEnd, false, sink, context))
            break;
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
    if (!timedOut &&
        WaitForSingleObject(process.hProcess, spent < timeoutMs ? timeoutMs - spent : 0) !=
            WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        timedOut = true;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &exitCode) != 0;
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    return timedOut || !known ? -1 : static_cast<int>(exitCode);
}

} // namespace platform
