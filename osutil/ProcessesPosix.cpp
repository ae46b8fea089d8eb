// Posix back end: programs, the environment and the end of the process.
#include "osutil/Processes.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

// Handed to posix_spawn, so a started program sees what setEnvironment changed.
extern char** environ;

namespace osutil {

namespace {
// Uses the monotonic clock, so setting the system's time neither shortens nor extends a time
// limit.
double monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}
} // namespace

void terminateProcess(int code) {
    // _exit does not flush stdio, so buffered output not yet written is lost.
    _exit(code);
}

bool setEnvironment(const char* name, const char* value) {
    // The 1 lets a new value replace one that is already set.
    return setenv(name, value, 1) == 0;
}

int runProgram(const char* const* arguments, const RunOptions& options) {
    if (arguments == nullptr || arguments[0] == nullptr)
        return -1;
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    // Keeps the read end out of the started program, which would otherwise hold a reader of its
    // own output.
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    // Read without waiting: a process it started may hold the pipe open.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both outputs become copies of the write end, which is why they arrive merged. The original
    // is closed only after both copies are made.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    // A process group of its own, which ends with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.endDescendants) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes a new group whose id is the child's own process id; the kill of `-child`
        // at the end depends on this.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t child = 0;
    // posix_spawn returns the error instead of setting errno, and takes arguments[0] as a path
    // without searching PATH.
    const int spawned = posix_spawn(&child, arguments[0], &actions, &attributes,
                                    const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // This process must drop its write end, or the pipe would never report its end, even with
    // every other writer gone.
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        return -1;
    }

    // Reads what is in the pipe now; false at its end.
    char data[4096];
    // True means that the pipe is empty for now but still open; false means its end or a read
    // error, after which it is not read again.
    auto drain = [&]() {
        for (;;) {
            const ssize_t got = read(ends[0], data, sizeof data);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            if (got == 0)
                return false;
            if (options.sink != nullptr)
                options.sink(options.context, data, static_cast<size_t>(got));
        }
    };
    const double start = monotonicMs();
    double lastTick = start;
    bool timedOut = false, open = true;
    int status = 0;
    for (;;) {
        if (open) {
            pollfd ready = {ends[0], POLLIN, 0};
            // Returns as soon as there is output and after 10 ms at the latest, so the end of a
            // silent program is noticed too.
            poll(&ready, 1, 10);
            open = drain();
        } else {
            // After the pipe's end poll would return at once each time, so the loop sleeps instead
            // of spinning.
            const timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child)
            break;
        // The child can no longer be waited for, for instance because it was reaped elsewhere. Its
        // exit code is lost, and -1 marks that for the checks below.
        if (waited < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        const double now = monotonicMs();
        // A `timeoutMs` of 0, the default in RunOptions, means practically no time at all, not an
        // unlimited run.
        bool goOn = now - start <= options.timeoutMs;
        // The next tick counts from this one, so ticks are at least 100 ms apart and may drift,
        // and none follows once the time is up.
        if (goOn && options.tick != nullptr && now - lastTick >= 100) {
            lastTick = now;
            goOn = options.tick(options.context, static_cast<unsigned>(now - start));
        }
        if (!goOn) {
            // SIGKILL cannot be caught or ignored, so the blocking wait below ends; it also reaps
            // the child, which would otherwise stay as a zombie.
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            timedOut = true;
            break;
        }
    }
    // What it wrote before it ended is in the pipe now.
    if (open)
        drain();
    // A negative id addresses the whole group, which lives on after its first process is reaped
    // for as long as another member runs.
    if (options.endDescendants)
        kill(-child, SIGKILL);
    close(ends[0]);
    if (timedOut)
        return runTimedOut;
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A program ended by signal 11 returns 139, which exitCodeText turns back into "signal 11".
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context) {
    RunOptions options;
    options.timeoutMs = timeoutMs;
    options.sink = sink;
    options.context = context;
    return runProgram(arguments, options);
}

bool processEnded(unsigned long id, unsigned waitMs) {
    const double deadline = monotonicMs() + waitMs;
    for (;;) {
        // A process that ended, and whose parent has not reaped it, is gone
        // in all but its entry.
        char path[64];
        snprintf(path, sizeof path, "/proc/%lu/stat", id);
        FILE* stat = fopen(path, "r");
        // 'X' is the state of a dead process, so an id without an entry in /proc counts as ended.
        char state = 'X';
        if (stat != nullptr) {
            if (fscanf(stat, "%*d %*s %c", &state) != 1)
                state = 'X';
            fclose(stat);
        }
        if (state == 'X' || state == 'Z')
            return true;
        // Checked after the state, so a `waitMs` of 0 still looks once.
        if (monotonicMs() >= deadline)
            return false;
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

std::string exitCodeText(int exitCode) {
    char text[48];
    if (exitCode > 128)
        snprintf(text, sizeof text, "signal %d", exitCode - 128);
    else
        snprintf(text, sizeof text, "exit code %d", exitCode);
    return text;
}

namespace {
void (*crashReport)(const Crash&) = nullptr;
int crashExitCode = 1;
// These signals come from a faulting instruction. SIGABRT is not among them, so abort() ends the
// process without a report.
const int crashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

// "signal 11 (SIGSEGV)", written without snprintf, which a signal handler
// may not call.
void describe(Crash& crash) {
    char* out = crash.text;
    for (const char* c = "signal "; *c != '\0'; ++c)
        *out++ = *c;
    char digits[24];
    int count = 0;
    // Digits come out lowest first, so 42 is stored as '2', '4' and copied out backwards below.
    // The test of `count` makes 0 still give one digit.
    for (unsigned long value = crash.code; value > 0 || count == 0; value /= 10)
        digits[count++] = static_cast<char>('0' + value % 10);
    while (count > 0)
        *out++ = digits[--count];
    const char* name = crash.code == SIGSEGV  ? " (SIGSEGV)"
                       : crash.code == SIGBUS ? " (SIGBUS)"
                       : crash.code == SIGILL ? " (SIGILL)"
                       : crash.code == SIGFPE ? " (SIGFPE)"
                                              : "";
    while (*name != '\0')
        *out++ = *name++;
    *out = '\0';
}

void reportAndEnd(int signal, siginfo_t* info, void* context) {
    // Static, since it is over 4 KB and would weigh on the crashed thread's stack; it also starts
    // out zeroed.
    static Crash crash;
    crash.code = static_cast<unsigned long>(signal);
    describe(crash);
    // The faulting instruction, where the platform says; else the address.
    const void* at = info->si_addr;
#if defined(__x86_64__)
    // For a bad memory access si_addr is the data that was touched. The instruction pointer is in
    // the code that touched it, and so names the module at fault.
    at = reinterpret_cast<const void*>(
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    at = reinterpret_cast<const void*>(
        static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    at = reinterpret_cast<const void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
#endif
    // The path the module was loaded by: a full one for a library loaded
    // by path or found by the loader's search.
    Dl_info module;
    // Copies at most one byte less than the array holds, so the last byte stays zero and ends even
    // a path that was cut.
    if (dladdr(at, &module) != 0 && module.dli_fname != nullptr)
        strncpy(crash.module, module.dli_fname, sizeof crash.module - 1);
    if (crashReport != nullptr)
        crashReport(crash);
    // The handler must not return: the faulting instruction would run again and raise the same
    // signal.
    _exit(crashExitCode);
}
} // namespace

void reportCrashes(void (*report)(const Crash& crash), int exitCode) {
    // Both values are set before the handlers are installed, so a crash right afterwards already
    // finds them.
    crashReport = report;
    crashExitCode = exitCode;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = &reportAndEnd;
    // SA_SIGINFO selects the handler with three arguments, which reportAndEnd needs for the
    // address and the registers.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (const int signal : crashSignals)
        sigaction(signal, &action, nullptr);
}

void writeCrashReport(const char* text) {
    for (size_t left = strlen(text); left > 0;) {
        // write may take only part of the text, so the loop goes on from where it stopped; on a
        // real error it gives up, as there is nowhere left to report it.
        const ssize_t written = write(2, text, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        left -= static_cast<size_t>(written);
    }
}

void endQuietlyOnCrash() {
    // A signal ends the process already, and leaves no dialog behind.
}

} // namespace osutil
