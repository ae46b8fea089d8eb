// Posix: the platform's names for the check's lines.
#include "tools/capture/CheckCommon.h"

const PlatformNames platformNames = {
    "CertisPlugin.so", FileFormat::Elf,          "an ELF shared object",
    "an ELF program",  "PATH/TO/host",           "certis-capture",
    "dlopen",          " or on LD_LIBRARY_PATH", false};
