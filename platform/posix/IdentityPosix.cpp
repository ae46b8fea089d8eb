// POSIX back end of platform/Identity.h.
#include "platform/Identity.h"

#include <unistd.h>

namespace platform {

unsigned long systemThreadNumber() {
    return static_cast<unsigned long>(gettid());
}

unsigned long processNumber() {
    return static_cast<unsigned long>(getpid());
}

} // namespace platform
