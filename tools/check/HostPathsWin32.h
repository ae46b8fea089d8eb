// Win32: paths as the host's process sees them, which certis-capture --check,
// of the same or the other architecture, may see otherwise: on 64-bit
// Windows a 32-bit process's system folder is SysWOW64, and Sysnative is
// how it reaches the 64-bit one. For the search report
// (LibrarySearchWin32.cpp).
#ifndef CERTIS_TOOLS_CHECK_HOSTPATHSWIN32_H
#define CERTIS_TOOLS_CHECK_HOSTPATHSWIN32_H

#include "tools/check/CheckCommon.h"

#include <string>

// Whether two paths name the same file, as the platform compares names.
bool samePath(const std::string& a, const std::string& b);

// The host's system folder: the path through which this process reads it,
// its real name, and what the host calls it where that differs.
struct HostSystemFolder {
    std::string readable;
    std::string real;
    std::string named;
    // The other system folder of 64-bit Windows, which the host never
    // searches, as this process reads it and by its real name.
    std::string otherReadable;
    std::string otherReal;
    // Whether the host is a 32-bit process on 64-bit Windows.
    bool wow64 = false;
    // On 64-bit Windows: Sysnative in the Windows folder, the name through
    // which a 32-bit process reaches the 64-bit system folder (a 64-bit one
    // has no such folder), and that folder as this process reads it and by
    // its real name.
    std::string sysnative;
    std::string nativeReadable;
    std::string native;
};

HostSystemFolder hostSystemFolder(const Host& host);

// A path as the host sees it: the path through which this process reads the
// same file, and its real name. A path in the system folder, whether named
// as every process names it or as this process reads the host's, is in the
// host's own (on 64-bit Windows a 32-bit host's System32 is SysWOW64). A PATH
// entry in Sysnative is the 64-bit system folder for a 32-bit host, and no
// folder for a 64-bit one (through which a 32-bit certis-capture reads the
// host's system folder, in the places it gives the search itself).
struct Seen {
    std::string readable;
    std::string real;
    bool redirected = false; // named otherwise than it really is
    bool sysnative = false;  // through Sysnative, to the 64-bit system folder
    bool missing = false;    // no such folder for the host
};

Seen seenByHost(const std::string& path, const HostSystemFolder& system, bool onPath = false);

// What to say of the host's system folder where it is not what it is named.
std::string redirection(const HostSystemFolder& system);

#endif
