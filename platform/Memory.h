// Memory that must not outlive its use. No back end: the same everywhere.
#ifndef CERTIS_PLATFORM_MEMORY_H
#define CERTIS_PLATFORM_MEMORY_H

#include <stddef.h>
#include <string.h>

namespace platform {

// Overwrites `size` bytes with zeros in a way the compiler cannot drop, for
// data that must not outlive its use.
inline void clearMemory(void* memory, size_t size) {
    memset(memory, 0, size);
    // The compiler must assume the zeros are read, so the store stays.
    __asm__ __volatile__("" : : "r"(memory) : "memory");
}

} // namespace platform

#endif
