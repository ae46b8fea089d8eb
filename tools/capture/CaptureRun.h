// certis-capture's capture run, once the plugin has registered: it starts
// the plugin, waits for the reader, captures until it has its images, a time
// limit passes or Ctrl-C, then stops the plugin and shuts it down.
#ifndef CERTIS_TOOLS_CAPTURE_CAPTURERUN_H
#define CERTIS_TOOLS_CAPTURE_CAPTURERUN_H

#include "contract/CapturePlugin.h"

namespace capturetool {

// The run's exit code.
int capture(CapturePlugin* plugin);

} // namespace capturetool

#endif
