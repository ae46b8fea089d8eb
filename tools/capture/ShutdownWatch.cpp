#include "tools/capture/ShutdownWatch.h"

#include "osutil/Processes.h"
#include "tools/capture/Messages.h"
#include "tools/common/Sentences.h"
#include "tools/common/StandInHost.h"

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
        char head[128], end[128];
        snprintf(head, sizeof head,
                 "the reader library has not returned from a call %.1f s after the run ended",
                 ms / 1000.0);
        snprintf(end, sizeof end,
                 "certis-capture ends without unloading the plugin and the reader library (exit "
                 "code %d)",
                 exitCode);
        fail("%s", withClause(withClause(head, callsUnderWay()), end).c_str());
        // The stand-in's private folder goes first, where the stuck call
        // leaves the loader free to unload it.
        StandInHost::removeAllBeforeEnd(1000);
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
