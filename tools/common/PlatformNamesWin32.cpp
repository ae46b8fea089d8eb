// Win32: the platform's names for certis-capture's lines.
#include "tools/common/PlatformNames.h"

const PlatformNames platformNames = {"CertisPlugin.dll",
                                     FileFormat::Pe,
                                     "a Windows DLL",
                                     "a Windows program",
                                     "PATH\\TO\\host.exe",
                                     "certis-capture.exe",
                                     "Windows",
                                     ", in the system folders or on PATH",
                                     true,
                                     true,
                                     {"java.exe", "javaw.exe"}};
