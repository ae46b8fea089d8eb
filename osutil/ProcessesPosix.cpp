// Posix back end: programs, the environment and the end of the process.
#include "osutil/Processes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace osutil {

namespace {
double monotonicMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}
} // namespace

void terminateProcess(int code) {
    _exit(code);
}

bool setEnvironment(const char* name, const char* value) {
    return setenv(name, value, 1) == 0;
}

int runProcess(const char* const* arguments, unsigned timeoutMs, OutputSink sink, void* context) {
    if (arguments == nullptr || arguments[0] == nullptr)
        return -1;
    int ends[2];
    if (pipe(ends) != 0)
        return -1;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addclose(&actions, ends[1]);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, arguments[0], &actions, nullptr,
                                    const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        return -1;
    }

    const double deadline = monotonicMs() + timeoutMs;
    bool timedOut = false;
    char data[4096];
    for (;;) {
        const double left = deadline - monotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd ready = {ends[0], POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left) + 1);
        if (polled < 0 && errno != EINTR)
            break;
        if (polled <= 0)
            continue;
        const ssize_t got = read(ends[0], data, sizeof data);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // its end of the pipe is closed
        if (sink != nullptr)
            sink(context, data, static_cast<size_t>(got));
    }
    close(ends[0]);
    // Its output may end before it does.
    int status = 0;
    pid_t waited = 0;
    while ((waited = waitpid(child, &status, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
        if (timedOut || monotonicMs() >= deadline) {
            kill(child, SIGKILL);
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            return runTimedOut;
        }
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (waited != child)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string exitCodeText(int exitCode) {
    char text[48];
    if (exitCode > 128)
        snprintf(text, sizeof text, "signal %d", exitCode - 128);
    else
        snprintf(text, sizeof text, "exit code %d", exitCode);
    return text;
}

void endQuietlyOnCrash() {
    // A signal ends the process already, and leaves no dialog behind.
}

} // namespace osutil
