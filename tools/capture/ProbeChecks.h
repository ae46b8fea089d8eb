// The checks that the probe process answers: whether the library loads as
// the plugin loads it, and whether a reader answers. The load line has one
// back end per platform (ProbeChecksWin32.cpp, ProbeChecksPosix.cpp): on
// Windows the probe process is the load; elsewhere dlopen's search was.
#ifndef CERTIS_TOOLS_CAPTURE_PROBECHECKS_H
#define CERTIS_TOOLS_CAPTURE_PROBECHECKS_H

#include "tools/capture/CheckCommon.h"
#include "tools/capture/CheckReport.h"
#include "tools/capture/LibrarySearch.h"
#include "tools/capture/Probe.h"

// The load line. True when the library loaded.
bool checkLoad(Report& report, const Located& located, const ModuleFile& file,
               bool architectureMatches, const Host& host, const Probe& probe);

// The reader line: what the presence probe answered.
void checkReader(Report& report, const ModuleFile& file, const Probe& probe);

#endif
