// What both back ends of the file functions share.
#include "osutil/Files.h"

namespace osutil {

bool executableDirectory(std::string& path) {
    std::string executable;
    if (!executablePath(executable))
        return false;
    // Cuts at the last separator and drops it: "/opt/app/tool" gives "/opt/app", and "/tool" gives
    // an empty string.
    const size_t separator = executable.rfind(pathSeparator[0]);
    if (separator == std::string::npos)
        return false;
    path = executable.substr(0, separator);
    return true;
}

bool besideExecutable(const std::string& relative, std::string& path) {
    std::string folder;
    if (!executableDirectory(folder))
        return false;
    folder += pathSeparator[0];
    // `relative` is written with '/' for both platforms; on Windows "data/a.txt" is appended as
    // "data\a.txt".
    for (const char c : relative)
        folder += c == '/' ? pathSeparator[0] : c;
    path.swap(folder);
    return true;
}

} // namespace osutil
