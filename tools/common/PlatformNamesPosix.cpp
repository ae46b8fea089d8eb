// Posix: the platform's names for certis-capture's lines.
#include "tools/common/PlatformNames.h"

const PlatformNames platformNames = {"CertisPlugin.so",
                                     FileFormat::Elf,
                                     "an ELF shared object",
                                     "an ELF program",
                                     "PATH/TO/host",
                                     "certis-capture",
                                     "dlopen",
                                     " or on LD_LIBRARY_PATH",
                                     false,
                                     false,
                                     {"java", "java"}};
