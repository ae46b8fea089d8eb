// certis-capture's report of a crash: which of the modules it loaded crashed,
// what that module is and what to do, from what was set down before
// anything could crash.
#ifndef CERTIS_TOOLS_CAPTURE_CRASHREPORT_H
#define CERTIS_TOOLS_CAPTURE_CRASHREPORT_H

#include "osutil/Processes.h"

#include <string>

namespace capturetool {

// Sets down the module at `path` for a crash report to name: what it is, and
// what to do.
void knowModule(const std::string& path, const char* what, const char* fix);

// The crash report, for osutil::reportCrashes.
void onCrash(const osutil::Crash& crash);

} // namespace capturetool

#endif
