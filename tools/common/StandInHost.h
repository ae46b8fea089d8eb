// certis-capture's stand-in for the host library ("lumarq.dll"), which it
// loads by full path before the plugin, so that the plugin registers with
// it as it loads, as it does in a host's process. It is carried inside
// certis-capture (StandInHostImage.h) and written, for the time it is
// loaded, into a private folder in the user's temporary folder: no file of
// the package is a library a host could take for its own. The capture and
// the check's probe process both load it through this one place.
//
// The plugin's search looks in the host library's folder, so nobody else
// may put a file there: the folder's name is random (not to be known before
// it is made), only this user may enter it (osutil's private folder), and
// the stand-in's file is held from its writing to its load, so that no
// other process can write, replace or delete it meanwhile. The file and
// the folder are removed on every way out that leaves the tool running:
// when it is destroyed, and before the tool ends without unwinding
// (removeAllBeforeEnd).
#ifndef CERTIS_TOOLS_COMMON_STANDINHOST_H
#define CERTIS_TOOLS_COMMON_STANDINHOST_H

#include "contract/CapturePlugin.h"
#include "osutil/Files.h"
#include "platform/Module.h"

#include <string>

// The name with which its folders begin, and 32 random hex digits follow.
extern const char* const standInFolderPrefix;

class StandInHost {
  public:
    // In a new private folder of its own.
    StandInHost();
    // In `folder`, a private folder that its maker made for it (the check,
    // for its probe process, so that it can remove it whatever the probe
    // does); it is removed with the file all the same.
    explicit StandInHost(const std::string& folder);
    StandInHost(const StandInHost&) = delete;
    StandInHost& operator=(const StandInHost&) = delete;
    // Unloads it and removes its file and folder.
    ~StandInHost();

    // Writes it into its folder and holds it. False when it cannot, with
    // what went wrong in `problem`.
    bool write(std::string& problem);
    // Writes it where that is not done yet, loads it by its full path and
    // lets the file go.
    bool load(std::string& problem);
    // The plugin that registered with it since it loaded, or null.
    CapturePlugin* registered() const;

    const std::string& folderPath() const { return folder; }
    const std::string& filePath() const { return path; }

    // For a tool about to end without unwinding (a call stuck past its
    // limit): unloads every stand-in still loaded and removes its file and
    // folder, on a thread of its own, waiting for it at most `waitMs` (a
    // stuck thread may hold the loader's lock).
    static void removeAllBeforeEnd(unsigned waitMs);

  private:
    void remove();

    platform::ModuleHandle module = nullptr;
    std::string folder, path;
    bool folderGiven = false;
    osutil::HeldFile held;
};

#endif
