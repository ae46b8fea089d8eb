// The checks of the host's side: the host's program and its library.
#ifndef CERTIS_TOOLS_CHECK_HOSTCHECKS_H
#define CERTIS_TOOLS_CHECK_HOSTCHECKS_H

#include "tools/check/Check.h"
#include "tools/check/CheckCommon.h"
#include "tools/check/CheckReport.h"

// The host line. False when the host given cannot be read: every other check
// compares with it.
bool checkHost(Report& report, const CheckOptions& options, Host& host);

// The host library line, with --host: "lumarq.dll" and "lumarqjava.dll" as
// the host's process finds them, each with its machine, its version and
// which of the entry's two names it exports. Flags certis-capture's own
// stand-in found there. Sets the host's library folder, the one whose host
// library the plugin registers with, which the plugin's search looks in.
void checkHostLibrary(Report& report, Host& host);

#endif
