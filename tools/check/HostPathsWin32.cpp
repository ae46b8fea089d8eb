// Win32: paths as the host's process sees them.
#include "tools/check/HostPathsWin32.h"

#include "osutil/Files.h"

#include <ctype.h>

bool samePath(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] == '/' ? '\\' : a[i], y = b[i] == '/' ? '\\' : b[i];
        if (tolower(static_cast<unsigned char>(x)) != tolower(static_cast<unsigned char>(y)))
            return false;
    }
    return true;
}

HostSystemFolder hostSystemFolder(const Host& host) {
    HostSystemFolder folder;
    osutil::SystemFolders system;
    if (!osutil::systemFolders(system))
        return folder;
    folder.named = system.named;
    folder.wow64 = system.windows64 && host.architecture == Architecture::X86;
    if (folder.wow64) {
        folder.readable = folder.real = system.wow64;
        folder.otherReadable = system.nativeReadable;
        folder.otherReal = system.native;
    } else {
        folder.readable = system.nativeReadable;
        folder.real = system.native;
        if (system.windows64)
            folder.otherReadable = folder.otherReal = system.wow64;
    }
    if (system.windows64) {
        folder.sysnative = inFolder(folderOf(system.named), "Sysnative");
        folder.nativeReadable = system.nativeReadable;
        folder.native = system.native;
    }
    return folder;
}

namespace {

bool startsWithFolder(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() &&
           (path[folder.size()] == '\\' || path[folder.size()] == '/') &&
           samePath(path.substr(0, folder.size()), folder);
}

} // namespace

Seen seenByHost(const std::string& path, const HostSystemFolder& system, bool onPath) {
    Seen seen;
    seen.readable = seen.real = path;
    if (onPath && startsWithFolder(path, system.sysnative)) {
        // Whatever this process's own Sysnative is, the host's decides.
        const std::string rest = path.substr(system.sysnative.size());
        seen.sysnative = system.wow64;
        seen.missing = !system.wow64;
        if (system.wow64) {
            seen.readable = system.nativeReadable + rest;
            seen.real = system.native + rest;
        }
        return seen;
    }
    if (startsWithFolder(path, system.readable)) {
        seen.real = system.real + path.substr(system.readable.size());
    } else if (startsWithFolder(path, system.named)) {
        const std::string rest = path.substr(system.named.size());
        seen.readable = system.readable + rest;
        seen.real = system.real + rest;
    }
    seen.redirected =
        !samePath(system.real, system.named) &&
        (startsWithFolder(path, system.named) || startsWithFolder(path, system.readable));
    return seen;
}

std::string redirection(const HostSystemFolder& system) {
    if (system.real.empty() || samePath(system.real, system.named))
        return "";
    return ", where a 32-bit process on 64-bit Windows finds " + system.named;
}
