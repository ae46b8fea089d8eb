#include "tools/common/StandInHost.h"

#include "standins/host/StandInHost.h"
#include "tools/common/StandInHostImage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

const char* const standInFolderPrefix = "certis-capture-";

namespace {

// The stand-ins alive, for removeAllBeforeEnd.
std::mutex liveMutex;
std::vector<StandInHost*> live;

} // namespace

StandInHost::StandInHost() {
    std::lock_guard<std::mutex> guard(liveMutex);
    live.push_back(this);
}

StandInHost::StandInHost(const std::string& folder) : folder(folder), folderGiven(true) {
    std::lock_guard<std::mutex> guard(liveMutex);
    live.push_back(this);
}

StandInHost::~StandInHost() {
    {
        std::lock_guard<std::mutex> guard(liveMutex);
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    remove();
}

void StandInHost::remove() {
    platform::freeLibrary(module);
    module = nullptr;
    osutil::releaseHeldFile(held);
    if (!path.empty())
        osutil::removeFile(path.c_str());
    if (!folder.empty())
        osutil::removeFolder(folder);
}

bool StandInHost::write(std::string& problem) {
    if (!folderGiven && !osutil::makePrivateTemporaryFolder(standInFolderPrefix, folder)) {
        folder.clear();
        problem = "cannot make a private folder of its own in the temporary folder, for its "
                  "stand-in for the host library";
        return false;
    }
    path = folder + osutil::pathSeparator + CAP_HOST_MODULE_NAME;
    std::string reason;
    if (!osutil::writeHeldFile(path, standInHostImage, standInHostImageSize, held, reason)) {
        problem = "cannot write its stand-in for the host library to " + path + ": " + reason;
        path.clear();
        return false;
    }
    return true;
}

bool StandInHost::load(std::string& problem) {
    if (held.handle == -1 && !write(problem))
        return false;
    // By its full path: the file held in this private folder, and no other.
    module = platform::loadLibrary(path.c_str());
    std::string reason;
    if (module == nullptr && !osutil::lastLoadError(path.c_str(), reason))
        reason = "no reason given";
    // Once loaded, the loader holds the file.
    osutil::releaseHeldFile(held);
    if (module != nullptr)
        return true;
    problem = "cannot load its stand-in for the host library, " + path + ": " + reason;
    return false;
}

CapturePlugin* StandInHost::registered() const {
    const auto function = reinterpret_cast<StandInRegisteredPluginFunction>(
        platform::resolveSymbol(module, STANDIN_HOST_REGISTERED_PLUGIN));
    return function != nullptr ? function() : nullptr;
}

void StandInHost::removeAllBeforeEnd(unsigned waitMs) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    const std::shared_ptr<Done> done = std::make_shared<Done>();
    std::thread([done] {
        {
            std::lock_guard<std::mutex> guard(liveMutex);
            for (StandInHost* host : live)
                host->remove();
        }
        std::lock_guard<std::mutex> guard(done->mutex);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(done->mutex);
    done->changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                           [&done] { return done->done; });
}
