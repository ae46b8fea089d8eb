// The checks of the reader library's file, read without loading it: its
// machine against the host's, its version and its exports.
#ifndef CERTIS_TOOLS_CAPTURE_LIBRARYCHECKS_H
#define CERTIS_TOOLS_CAPTURE_LIBRARYCHECKS_H

#include "tools/capture/CheckCommon.h"
#include "tools/capture/CheckReport.h"
#include "tools/capture/LibrarySearch.h"

void checkArchitecture(Report& report, const ModuleFile& file, const std::string& path,
                       const Host& host, const Located& located);

void checkVersion(Report& report, const ModuleFile& file);

void checkExports(Report& report, const ModuleFile& file);

#endif
