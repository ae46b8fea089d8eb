// What the checks of certis-capture --check share: the host they compare
// with and small helpers for their text. The platform's file names and words
// are in tools/common/PlatformNames.h.
#ifndef CERTIS_TOOLS_CHECK_CHECKCOMMON_H
#define CERTIS_TOOLS_CHECK_CHECKCOMMON_H

#include "library/CertisApi.h"
#include "tools/common/ModuleFile.h"
#include "tools/common/PlatformNames.h"

#include <stdint.h>

#include <string>
#include <vector>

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
    // The folder of the host library its process loads, as this process
    // reads it; empty when none was found (or certis-capture stands in).
    std::string libraryFolder;
    // The host library as given to --host-library, by its full path; empty
    // when not given.
    std::string libraryGiven;
    // Whether its program is a Java runtime's, whose host library is the
    // application's, in a folder that the program does not tell.
    bool java = false;
    // The folders it adds to its search at run time, as given to
    // --dll-folder, by their full paths; without it they are not known.
    std::vector<std::string> dllFolders;
    bool dllFoldersGiven = false;
    // Whether this certis-capture is of another architecture than the
    // host's: the other package's tool is the one for it.
    bool otherTool = false;
    // The folder its plugin is loaded from: the one given to --plugins, or
    // without it certis-capture's, beside which the package's plugin is.
    std::string pluginFolder;
    bool pluginsGiven = false;
};

// The file at `path` as read once for this check: a file is read and parsed
// once, however many checks look at it.
const ModuleFile& fileAt(const std::string& path);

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
// overrides, lone surrogates, bytes that are not UTF-8) as a visible escape,
// \x1B, \u202E or \uD800.
std::string printable(const std::string& text);

// "0xF000".
std::string hex(uint32_t code);

// "the win32 package" for messages, where there is one.
std::string packageOf(Architecture architecture);

#endif
