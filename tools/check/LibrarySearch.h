// The search report of certis-capture --check: the "CertisExports.dll" that
// the plugin's own search would load from the host's process, every other
// copy it meets, and copies it never looks at. One back end per platform:
// LibrarySearchWin32.cpp follows the plugin's search place by place;
// LibrarySearchPosix.cpp, where dlopen's search is its load, asks dlopen.
#ifndef CERTIS_TOOLS_CHECK_LIBRARYSEARCH_H
#define CERTIS_TOOLS_CHECK_LIBRARYSEARCH_H

#include "platform/Module.h"
#include "platform/Search.h"
#include "tools/check/CheckCommon.h"
#include "tools/check/CheckReport.h"

#include <string>
#include <vector>

// One copy of the reader library that the search met, in its order.
struct Copy {
    std::string path;     // by its real name
    std::string readable; // the path through which this process reads it
    std::string where;    // "beside the executable" and so on
    bool onPath = false;
    bool besideHost = false;
    Architecture architecture = Architecture::Unknown;
    std::string machine;
};

// A copy that the search never looks at, and why.
struct Unsearched {
    Copy copy;
    std::string why;
    // In the system folder of the other kind of process.
    bool otherSystemFolder = false;
};

// What the search found.
struct Located {
    bool found = false;
    std::string path;     // the first copy, by its real name
    std::string readable; // and as this process reads it
    // Every copy met, the one loaded first; and copies it never looked at.
    std::vector<Copy> copies;
    std::vector<Unsearched> unsearched;
    // The library once loaded by the search itself, where dlopen's search is
    // its load (not Windows), with the system's reason when it could not be.
    platform::ModuleHandle module = nullptr;
    std::string loadError;
    // False where the search's own load failed: no probe is tried then.
    bool loadable = true;
};

// The places of the plugin's search, in its order, as the report and the
// deployer's document (docs/deploying.md) names them.
extern const char* const searchPlaceNames[];
extern const size_t searchPlaceCount;

// The library search line, and the indented lines of the copies. Its
// result, for the checks that follow.
Located locate(Report& report, const Host& host);

// Every copy of the library `name` that the host's process meets where it
// looks for its own libraries (its program's folder, the system folder, the
// Windows folder, then PATH; elsewhere its program's folder and
// LD_LIBRARY_PATH), in that order, by its real name. Loads none. Needs only
// the host's program and machine.
std::vector<Copy> findAsHost(const std::string& name, const Host& host);

// The first of the copies that has the host's architecture, after the
// first; null when there is none.
const Copy* laterRightCopy(const Located& located, const Host& host);

// The first copy never searched that has the host's architecture.
const Unsearched* unsearchedRightCopy(const Located& located, const Host& host);

#endif
