// The parts of the tools' platform seam that both back ends share.
#include "platform/ProcessTools.h"

#include <string.h>

namespace platform {

// Cuts the running executable's path at its last separator to get its folder, and joins a relative
// path onto that folder.
bool executableDirectory(char* buffer, size_t size) {
    if (!executablePath(buffer, size))
        return false;
    char* separator = strrchr(buffer, pathSeparator[0]);
    if (separator == nullptr)
        return false;
    *separator = '\0';
    return true;
}

bool pathBesideExecutable(const char* relative, char* buffer, size_t size) {
    if (!executableDirectory(buffer, size))
        return false;
    size_t length = strlen(buffer);
    // Folder, separator, relative path and NUL must all fit: /opt/app with lib/x needs 8 + 1 + 5 +
    // 1 = 15 bytes.
    if (length + 1 + strlen(relative) + 1 > size)
        return false;
    buffer[length++] = pathSeparator[0];
    for (const char* c = relative; *c != '\0'; ++c)
        buffer[length++] = *c == '/' ? pathSeparator[0] : *c;
    buffer[length] = '\0';
    return true;
}

} // namespace platform
