// certis-capture's stand-in for the host library ("lumarq.dll"), which it
// loads by full path before the plugin, so that the plugin registers with
// it as it loads, as it does in a host's process. It is carried inside
// certis-capture (StandInHostImage.h) and written, for the time it is
// loaded, into a new folder of this process's own in the user's temporary
// folder: no file of the package is a library a host could take for its
// own. The capture and the check's probe process both load it through this
// one place.
#ifndef CERTIS_TOOLS_COMMON_STANDINHOST_H
#define CERTIS_TOOLS_COMMON_STANDINHOST_H

#include "contract/CapturePlugin.h"
#include "platform/Module.h"

#include <string>

class StandInHost {
  public:
    StandInHost() = default;
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;
    // Unloads it and removes its file and folder.
    ~StandInHost();

    // Writes and loads it. False when it cannot, with what went wrong in
    // `problem`.
    bool load(std::string& problem);
    // The plugin that registered with it since it loaded, or null.
    CapturePlugin* registered() const;

  private:
    platform::ModuleHandle module = nullptr;
    std::string folder, path;
};

#endif
