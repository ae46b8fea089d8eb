// The platform's file names and words, for certis-capture's messages and
// its --check's lines, and how its file system compares names. They come
// from PlatformNamesWin32.cpp or PlatformNamesPosix.cpp.
#ifndef CERTIS_TOOLS_COMMON_PLATFORMNAMES_H
#define CERTIS_TOOLS_COMMON_PLATFORMNAMES_H

#include "tools/common/ModuleFile.h"

#include <string>

// The platform's names and words for certis-capture's lines.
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
    // Whether a process adds folders to its library search at run time
    // (SetDllDirectoryW, AddDllDirectory), which only it knows.
    bool runTimeFolders;
    // The programs of a Java runtime, whose host library is the
    // application's, in a folder of its own: "java.exe", "javaw.exe".
    const char* javaPrograms[2];
};
extern const PlatformNames platformNames;

// Whether two file names are the same on this platform.
bool sameName(const std::string& a, const std::string& b);

#endif
