// POSIX back end: the debugger's output is standard error, taken into a
// temporary file while the capture lives.
#include "osutil/DebugOutput.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace osutil {

struct DebugOutputCapture::State {
    int saved = -1; // the process's own standard error
    int file = -1;  // where it goes meanwhile
};

DebugOutputCapture::DebugOutputCapture() : state(new State) {
    char name[] = "/tmp/certis-debug-output-XXXXXX";
    state->file = mkstemp(name);
    if (state->file < 0)
        return;
    unlink(name);
    fflush(stderr);
    state->saved = dup(STDERR_FILENO);
    if (state->saved < 0 || dup2(state->file, STDERR_FILENO) < 0) {
        close(state->file);
        state->file = -1;
    }
}

DebugOutputCapture::~DebugOutputCapture() {
    if (state->saved >= 0) {
        fflush(stderr);
        dup2(state->saved, STDERR_FILENO);
        close(state->saved);
    }
    if (state->file >= 0)
        close(state->file);
    delete state;
}

bool DebugOutputCapture::started() const {
    return state->file >= 0;
}

std::string DebugOutputCapture::text() {
    std::string taken;
    if (state->file < 0)
        return taken;
    fflush(stderr);
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t count = pread(state->file, buffer, sizeof buffer, offset);
        if (count <= 0)
            break;
        taken.append(buffer, static_cast<size_t>(count));
        offset += count;
    }
    return taken;
}

} // namespace osutil
