// POSIX back end of platform/Failure.h.
#include "platform/Failure.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace platform {

void failFast(const char* message) {
    const size_t length = strlen(message);
    // Nothing to be done if the writes fail: the process ends either way.
    if (write(STDERR_FILENO, message, length) >= 0 && write(STDERR_FILENO, "\n", 1) >= 0) {
    }
    abort();
}

} // namespace platform
