#include "tools/capture/ShutdownWatch.h"

#include "osutil/Processes.h"
#include "tools/capture/Messages.h"

#include <stdio.h>

#include <chrono>

namespace capturetool {

ShutdownWatch shutdownWatch;

void ShutdownWatch::arm(unsigned ms, int exitCode) {
    disarm();
    armed = true;
    watcher = std::thread([this, ms, exitCode] {
        std::unique_lock<std::mutex> guard(mutex);
        if (changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !armed; }))
            return;
        fail("the reader library has not returned from a call %.1f s after the run "
             "ended%s; certis-capture ends without unloading the plugin and the reader "
             "library (exit code %d)",
             ms / 1000.0, callsUnderWay().c_str(), exitCode);
        fflush(stdout);
        fflush(stderr);
        osutil::terminateProcess(exitCode);
    });
}

void ShutdownWatch::disarm() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        armed = false;
    }
    changed.notify_all();
    if (watcher.joinable())
        watcher.join();
}

} // namespace capturetool
