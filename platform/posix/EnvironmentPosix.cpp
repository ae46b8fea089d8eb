// POSIX back end of platform/Environment.h.
#include "platform/Environment.h"

#include <stdlib.h>
#include <string.h>

namespace platform {

size_t environmentValue(const char* name, char* buffer, size_t size) {
    const char* value = name != nullptr ? getenv(name) : nullptr;
    if (value == nullptr || value[0] == '\0')
        return 0;
    const size_t needed = strlen(value) + 1;
    if (needed <= size)
        memcpy(buffer, value, needed);
    return needed;
}

} // namespace platform
