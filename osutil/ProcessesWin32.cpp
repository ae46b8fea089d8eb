// Win32 back end: programs, the environment and the end of the process.
#include "osutil/Processes.h"
#include "osutil/WideWin32.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace osutil {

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

// Reads what is in the pipe now, without waiting; false at its end.
bool drain(HANDLE pipe, OutputSink sink, void* context) {
    char data[4096];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0)
            return true;
        DWORD got = 0;
        if (!ReadFile(pipe, data, available < sizeof data ? available : sizeof data, &got, nullptr))
            return false;
        if (got > 0 && sink != nullptr)
            sink(context, data, got);
    }
}

// A job object that ends every process in it when it is closed, or null.
HANDLE makeJob() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

} // namespace

void terminateProcess(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    for (;;) {
    }
}

bool setEnvironment(const char* name, const char* value) {
    Wide wideName, wideValue;
    return widen(name, wideName) && widen(value, wideValue) &&
           SetEnvironmentVariableW(wideName.data(), wideValue.data()) != 0;
}

int runProgram(const char* const* arguments, const RunOptions& options) {
    if (arguments == nullptr || arguments[0] == nullptr)
        return -1;
    std::string line;
    for (const char* const* argument = arguments; *argument != nullptr; ++argument)
        appendArgument(line, *argument);
    Wide program, commandLine;
    if (!widen(arguments[0], program) || !widen(line.c_str(), commandLine))
        return -1;
    // CreateProcess takes no longer program path (and Wine's overruns a
    // buffer with one).
    if (program.size() > MAX_PATH)
        return -1;

    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return -1;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    // Started suspended, so that it is in the job before it can start
    // anything itself.
    HANDLE job = options.endDescendants ? makeJob() : nullptr;
    PROCESS_INFORMATION process;
    const BOOL started =
        CreateProcessW(program.data(), commandLine.data(), nullptr, nullptr, TRUE,
                       job != nullptr ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (input != INVALID_HANDLE_VALUE)
        CloseHandle(input);
    if (!started) {
        CloseHandle(readEnd);
        if (job != nullptr)
            CloseHandle(job);
        return -1;
    }
    if (job != nullptr) {
        // Where the system allows no job of its own (this process in one
        // that forbids it), it runs without: it is still ended at the limit,
        // and its output is read only until it ends.
        if (!AssignProcessToJobObject(job, process.hProcess)) {
            CloseHandle(job);
            job = nullptr;
        }
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);

    const DWORD start = GetTickCount();
    DWORD lastTick = start;
    bool timedOut = false, open = true;
    for (;;) {
        if (open)
            open = drain(readEnd, options.sink, options.context);
        if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0)
            break;
        const DWORD now = GetTickCount();
        bool goOn = now - start <= options.timeoutMs;
        if (goOn && options.tick != nullptr && now - lastTick >= 100) {
            lastTick = now;
            goOn = options.tick(options.context, now - start);
        }
        if (!goOn) {
            TerminateProcess(process.hProcess, 1);
            timedOut = true;
            WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    // Whatever it wrote before it ended is in the pipe now; a process it
    // started may hold the pipe open for good, so nothing more is waited
    // for.
    if (open)
        drain(readEnd, options.sink, options.context);
    if (job != nullptr) {
        TerminateJobObject(job, 1);
        CloseHandle(job);
    }
    DWORD exitCode = 0;
    const bool known = GetExitCodeProcess(process.hProcess, &exitCode) != 0;
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    if (timedOut)
        return runTimedOut;
    return known ? static_cast<int>(exitCode) : -1;
}

int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context) {
    RunOptions options;
    options.timeoutMs = timeoutMs;
    options.sink = sink;
    options.context = context;
    return runProgram(arguments, options);
}

bool processEnded(unsigned long id, unsigned waitMs) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr)
        return true;
    const bool ended = WaitForSingleObject(process, waitMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

std::string exitCodeText(int exitCode) {
    char text[48];
    // An exception's code has its top bits set; anything else is an exit code.
    if (static_cast<unsigned>(exitCode) >= 0xC0000000u)
        snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(exitCode));
    else
        snprintf(text, sizeof text, "exit code %d", exitCode);
    return text;
}

namespace {
LONG WINAPI endWithCode(EXCEPTION_POINTERS* exception) {
    TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
} // namespace

namespace {
void (*crashReport)(const Crash&) = nullptr;
UINT crashExitCode = 1;

// "exception 0x" and the code's eight hex digits, and what it is.
void describe(Crash& crash) {
    static const char digits[] = "0123456789ABCDEF";
    char* out = crash.text;
    for (const char* c = "exception 0x"; *c != '\0'; ++c)
        *out++ = *c;
    for (int shift = 28; shift >= 0; shift -= 4)
        *out++ = digits[(crash.code >> shift) & 0xf];
    const char* what = crash.code == EXCEPTION_ACCESS_VIOLATION      ? ", an access violation"
                       : crash.code == EXCEPTION_ILLEGAL_INSTRUCTION ? ", an illegal instruction"
                       : crash.code == EXCEPTION_INT_DIVIDE_BY_ZERO  ? ", a division by zero"
                       : crash.code == EXCEPTION_STACK_OVERFLOW      ? ", a stack overflow"
                       : crash.code == EXCEPTION_PRIV_INSTRUCTION    ? ", a privileged instruction"
                       : crash.code == EXCEPTION_IN_PAGE_ERROR
                           ? ", a page that could not be read in"
                           : "";
    while (*what != '\0' && out < crash.text + sizeof crash.text - 1)
        *out++ = *what++;
    *out = '\0';
}

LONG WINAPI reportAndEnd(EXCEPTION_POINTERS* exception) {
    static Crash crash; // not on a stack that may have overflowed
    crash.code = exception->ExceptionRecord->ExceptionCode;
    describe(crash);
    HMODULE module = nullptr;
    static wchar_t name[2048];
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(exception->ExceptionRecord->ExceptionAddress), &module)) {
        const DWORD length = GetModuleFileNameW(module, name, sizeof name / sizeof name[0]);
        if (length > 0 && length < sizeof name / sizeof name[0])
            WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length) + 1, crash.module,
                                sizeof crash.module, nullptr, nullptr);
    }
    if (crashReport != nullptr)
        crashReport(crash);
    TerminateProcess(GetCurrentProcess(), crashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
} // namespace

void reportCrashes(void (*report)(const Crash& crash), int exitCode) {
    crashReport = report;
    crashExitCode = static_cast<UINT>(exitCode);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&reportAndEnd);
}

void writeCrashReport(const char* text) {
    // A console shows UTF-16 whatever its code page; anything else gets the
    // bytes.
    static wchar_t wide[8192];
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, written = 0;
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]);
    if (GetConsoleMode(error, &mode) && length > 1)
        WriteConsoleW(error, wide, static_cast<DWORD>(length - 1), &written, nullptr);
    else
        WriteFile(error, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

void endQuietlyOnCrash() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endWithCode);
}

} // namespace osutil
