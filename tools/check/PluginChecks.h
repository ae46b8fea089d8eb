// The checks of the plugin: the copy the host loads, from the folder given
// to --plugins (without it the package's own, beside certis-capture, with a
// note that the deployed one was not checked), told by its machine, its
// version and its SHA-256 against the package's; and whether that folder
// holds anything else of the package.
#ifndef CERTIS_TOOLS_CHECK_PLUGINCHECKS_H
#define CERTIS_TOOLS_CHECK_PLUGINCHECKS_H

#include "tools/check/CheckCommon.h"
#include "tools/check/CheckReport.h"

#include <string>

// The plugin line and, with --plugins, the plugins folder line. Returns the
// plugin file to load in the probe process, or empty when there is none
// this certis-capture can load. Sets the host's plugin folder: the plugins
// folder, or without it certis-capture's.
std::string checkPlugin(Report& report, Host& host, const std::string& pluginsFolder);

// The checksum of the plugin beside this program, as --version shows it:
// "sha256 1a2b3c4d5e6f (PATH)", or why there is none.
std::string pluginDigestText();

#endif
