// POSIX back end of platform/Output.h.
#include "platform/Output.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

struct AppendFile {};

namespace {

AppendFile* fileOf(int descriptor) {
    return reinterpret_cast<AppendFile*>(static_cast<intptr_t>(descriptor) + 1);
}

int descriptorOf(AppendFile* file) {
    return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1);
}

} // namespace

AppendFile* openAppendFile(const char* path, uint64_t* size, OpenOutcome* outcome) {
    *outcome = OpenOutcome::Failed;
    if (path == nullptr)
        return nullptr;
    // O_APPEND: the kernel puts every write at the end as it is then, in one
    // piece. O_NONBLOCK: opening a FIFO with no reader would otherwise wait,
    // and it is refused below anyway. O_NOFOLLOW: a link at the path is
    // refused, never followed to a file of someone else's choosing.
    const int descriptor = open(
        path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
        if (errno == ELOOP)
            *outcome = OpenOutcome::Refused;
        return nullptr;
    }
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        *outcome = OpenOutcome::Refused;
        close(descriptor);
        return nullptr;
    }
    // One writer: the lock goes with this open, so a second open, of this
    // process or another, finds it taken.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            *outcome = OpenOutcome::InUse;
        close(descriptor);
        return nullptr;
    }
    *size = static_cast<uint64_t>(status.st_size);
    *outcome = OpenOutcome::Opened;
    return fileOf(descriptor);
}

bool appendToFile(AppendFile* file, const char* data, size_t size) {
    const int error = errno;
    const bool done = write(descriptorOf(file), data, size) == static_cast<ssize_t>(size);
    errno = error;
    return done;
}

void closeAppendFile(AppendFile* file) {
    if (file != nullptr)
        close(descriptorOf(file));
}

void writeDebugOutput(const char* text) {
    const int error = errno;
    size_t length = strlen(text);
    length = length < debugOutputLongest ? length : debugOutputLongest;
    // One write: lines of several threads do not interleave on a pipe or a
    // terminal. Nothing to be done if it fails.
    if (write(STDERR_FILENO, text, length) < 0) {
    }
    errno = error;
}

} // namespace platform
