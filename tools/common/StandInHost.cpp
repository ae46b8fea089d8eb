#include "tools/common/StandInHost.h"

#include "osutil/Files.h"
#include "standins/host/StandInHost.h"
#include "tools/common/StandInHostImage.h"

#include <stdio.h>

namespace {

const char* const folderPrefix = "certis-capture-";

} // namespace

StandInHost::~StandInHost() {
    platform::freeLibrary(module);
    if (!path.empty())
        osutil::removeFile(path.c_str());
    if (!folder.empty())
        osutil::removeFolder(folder);
}

bool StandInHost::load(std::string& problem) {
    if (!osutil::makeTemporaryFolder(folderPrefix, folder)) {
        folder.clear();
        problem = "cannot make a folder of its own in the temporary folder, for its stand-in for "
                  "the host library";
        return false;
    }
    path = folder + osutil::pathSeparator + CAP_HOST_MODULE_NAME;
    FILE* file = osutil::openFile(path.c_str(), "wb");
    const bool written = file != nullptr && fwrite(standInHostImage, 1, standInHostImageSize,
                                                   file) == standInHostImageSize;
    if (file != nullptr && fclose(file) != 0)
        problem = "cannot write " + path;
    if (!written || !problem.empty()) {
        problem = "cannot write its stand-in for the host library to " + path;
        return false;
    }
    // By its full path: the file in this new folder, and no other.
    module = platform::loadLibrary(path.c_str());
    if (module != nullptr)
        return true;
    std::string reason;
    if (!osutil::lastLoadError(path.c_str(), reason))
        reason = "no reason given";
    problem = "cannot load its stand-in for the host library, " + path + ": " + reason;
    return false;
}

CapturePlugin* StandInHost::registered() const {
    const auto function = reinterpret_cast<StandInRegisteredPluginFunction>(
        platform::resolveSymbol(module, STANDIN_HOST_REGISTERED_PLUGIN));
    return function != nullptr ? function() : nullptr;
}
