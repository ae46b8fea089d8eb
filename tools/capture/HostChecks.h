// The checks of the host's side: the host's program and the plugin.
#ifndef CERTIS_TOOLS_CAPTURE_HOSTCHECKS_H
#define CERTIS_TOOLS_CAPTURE_HOSTCHECKS_H

#include "tools/capture/Check.h"
#include "tools/capture/CheckCommon.h"
#include "tools/capture/CheckReport.h"

// The host line. False when the host given cannot be read: every other check
// compares with it.
bool checkHost(Report& report, const CheckOptions& options, Host& host);

// The plugin beside the tool: there, of this platform's format, of the
// host's machine, and its version.
void checkPlugin(Report& report, const Host& host);

#endif
