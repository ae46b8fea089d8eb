// POSIX back end of platform/Identity.h.
#include "platform/Identity.h"

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

namespace platform {

unsigned long systemThreadNumber() {
    return static_cast<unsigned long>(gettid());
}

unsigned long processNumber() {
    return static_cast<unsigned long>(getpid());
}

bool programPath(char* buffer, size_t size) {
    if (size == 0)
        return false;
    const ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
    if (length <= 0 || static_cast<size_t>(length) >= size - 1)
        return false;
    buffer[length] = '\0';
    return true;
}

bool ownModulePath(char* buffer, size_t size) {
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&ownModulePath), &info) == 0 ||
        info.dli_fname == nullptr)
        return false;
    const size_t length = strlen(info.dli_fname);
    if (length + 1 > size)
        return false;
    memcpy(buffer, info.dli_fname, length + 1);
    return true;
}

} // namespace platform
