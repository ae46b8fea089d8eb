// The checks of the reader library's file, read without loading it: its
// machine against the host's, its version and its exports.
#ifndef CERTIS_TOOLS_CHECK_LIBRARYCHECKS_H
#define CERTIS_TOOLS_CHECK_LIBRARYCHECKS_H

#include "tools/check/CheckCommon.h"
#include "tools/check/CheckReport.h"
#include "tools/check/LibrarySearch.h"

void checkArchitecture(Report& report, const ModuleFile& file, const std::string& path,
                       const Host& host, const Located& located);

void checkVersion(Report& report, const ModuleFile& file);

void checkExports(Report& report, const ModuleFile& file);

#endif
