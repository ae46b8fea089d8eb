// Prints the stack guard that CertisPlugin.dll seeded as this process loaded
// it, in hexadecimal, for the test that compares it across processes. The
// DLL exports nothing, so the guard is read at its offset from the module's
// base, which the test takes from the linker's map:
//
//     guard_reader OFFSET
#include "osutil/Files.h"
#include "platform/Module.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: guard_reader OFFSET (hexadecimal)\n");
        return 2;
    }
    const uintptr_t offset = static_cast<uintptr_t>(strtoull(argv[1], nullptr, 16));
    std::string path;
    platform::ModuleHandle module = nullptr;
    if (osutil::besideExecutable("CertisPlugin.dll", path))
        module = platform::loadLibrary(path.c_str());
    if (module == nullptr) {
        fprintf(stderr, "guard_reader: cannot load %s\n", path.c_str());
        return 1;
    }
    // A module handle is the address the image was mapped at.
    uintptr_t guard = 0;
    memcpy(&guard, static_cast<const unsigned char*>(module) + offset, sizeof guard);
    printf("%0*llx\n", static_cast<int>(sizeof guard * 2), static_cast<unsigned long long>(guard));
    platform::freeLibrary(module);
    return 0;
}
