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

int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context) {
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
    PROCESS_INFORMATION process;
    const BOOL started = CreateProcessW(program.data(), commandLine.data(), nullptr, nullptr, TRUE,
                                        0, nullptr, nullptr, &startup, &process);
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
    if (timedOut)
        return runTimedOut;
    return known ? static_cast<int>(exitCode) : -1;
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

void endQuietlyOnCrash() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endWithCode);
}

} // namespace osutil
