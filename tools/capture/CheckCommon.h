// What the checks of certis-capture --check share: the host they compare
// with, the platform's file names and words, and small helpers for their
// text. The platform's names come from CheckCommonWin32.cpp or
// CheckCommonPosix.cpp.
#ifndef CERTIS_TOOLS_CAPTURE_CHECKCOMMON_H
#define CERTIS_TOOLS_CAPTURE_CHECKCOMMON_H

#include "library/CertisApi.h"
#include "tools/capture/ModuleFile.h"

#include <stdint.h>

#include <string>
#include <vector>

// The platform's names and words for the check's lines.
struct PlatformNames {
    const char* pluginFileName;    // "CertisPlugin.dll"
    FileFormat nativeFormat;       // what this platform loads
    const char* libraryFormatName; // "a Windows DLL"
    const char* programFormatName; // "a Windows program"
    const char* hostExample;       // "PATH\TO\host.exe"
    const char* toolFileName;      // "certis-capture.exe"
    const char* loaderName;        // "Windows", "dlopen"
    // Where a process looks for a library after its program's folder.
    const char* librarySearchRest; // ", in the system folders or on PATH"
    // Whether the file system takes names in either case as the same.
    bool namesIgnoreCase;
};
extern const PlatformNames platformNames;

const std::string libraryName = CERTIS_LIBRARY_FILE_NAME;

// What the checks compare everything with: the host's program, or, without
// --host, certis-capture itself in its place.
struct Host {
    bool given = false;
    std::string path;
    // Where the search begins, the folder of the host's program.
    std::string folder;
    Architecture architecture = buildArchitecture();
    // "the host" or "certis-capture (standing in for the host)".
    std::string name = "certis-capture (standing in for the host)";
};

// The file at `path` as read once for this check: a file is read and parsed
// once, however many checks look at it.
const ModuleFile& fileAt(const std::string& path);

// Whether two file names are the same on this platform.
bool sameName(const std::string& a, const std::string& b);

// The folder of `path`, "." when it names none.
std::string folderOf(const std::string& path);

// `name` in `folder`, with the platform's separator.
std::string inFolder(const std::string& folder, const std::string& name);

std::string joined(const std::vector<std::string>& items, const char* separator = ", ");

// No list that a line shows from a file is longer: the rest is told as
// "... and N more".
const size_t maxListed = 10;

// The items joined, at most maxListed of them, then "... and N more".
std::string listed(const std::vector<std::string>& items, const char* separator = ", ");

// `text` as read from a file, fit to print: every character that is not
// printable (control characters such as ESC, C1 controls, bidirectional
// overrides, bytes that are not UTF-8) as a visible escape, \x1B or
// \u202E.
std::string printable(const std::string& text);

// "0xF000".
std::string hex(uint32_t code);

// "the win32 package" for messages, where there is one.
std::string packageOf(Architecture architecture);

#endif
