// The check's side of certis-capture --check's probe: runs the probe
// process, follows the steps it tells, and ends it when a step is past its
// limit.
#include "tools/check/Probe.h"

#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "tools/check/CheckCommon.h"
#include "tools/check/ProbeProtocol.h"
#include "tools/common/StandInHost.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

const char* const probeOption = "--probe";

namespace {

bool startsWith(const std::string& line, const char* prefix, std::string* rest = nullptr) {
    const size_t length = strlen(prefix);
    if (line.compare(0, length, prefix) != 0)
        return false;
    if (rest != nullptr)
        *rest = line.substr(length);
    return true;
}

// What one line of the probe tells.
void applyLine(Probe& probe, const std::string& line) {
    std::string rest;
    Probe::Plugin& plugin = probe.plugin;
    Probe::Reader& reader = probe.reader;
    if (line == probeStarted)
        probe.started = true;
    else if (line == pluginLoading)
        plugin.loading = true;
    else if (startsWith(line, pluginNoStandIn, &plugin.error))
        plugin.noStandIn = true;
    else if (line == pluginLoaded)
        plugin.loaded = true;
    else if (startsWith(line, pluginNotLoaded, &plugin.error))
        plugin.notLoaded = true;
    else if (line == pluginRegistered)
        plugin.registered = true;
    else if (line == pluginNotRegistered)
        plugin.notRegistered = true;
    else if (startsWith(line, pluginShortName, &plugin.shortName))
        plugin.named = true;
    else if (line == pluginDone)
        plugin.done = true;
    else if (line == readerLoading)
        reader.loading = true;
    else if (line == readerLoaded)
        reader.loaded = true;
    else if (startsWith(line, readerNotLoaded, &reader.loadError))
        reader.notLoaded = true;
    else if (line == readerNoEntry)
        reader.noEntry = true;
    else if (line == readerCalling)
        reader.calling = true;
    else if (startsWith(line, readerAnswered, &rest)) {
        reader.answered = true;
        char* end = nullptr;
        reader.code = static_cast<uint32_t>(strtoul(rest.c_str(), &end, 16));
        reader.popped = static_cast<int32_t>(strtol(end, nullptr, 10));
    } else if (line == readerNoAcquireEntry)
        reader.noAcquireEntry = true;
    else if (line == readerAcquiring)
        reader.acquiring = true;
    else if (startsWith(line, readerAcquired, &rest)) {
        reader.acquired = true;
        char* end = nullptr;
        reader.acquireCode = static_cast<uint32_t>(strtoul(rest.c_str(), &end, 16));
        reader.imageBytes = static_cast<int32_t>(strtol(end, nullptr, 10));
    } else if (line == readerClosing)
        reader.closing = true;
    else if (line == readerClosed)
        reader.closed = true;
    else if (line == readerDone)
        reader.done = true;
}

// Follows the probe as it tells its steps: keeps the stage it is in and its
// limit, says what a stage that lasts waits for, and ends the probe once a
// stage is past its limit.
class Watch {
  public:
    Watch(const ProbeRequest& request, const std::function<void(const Probe&)>& changed,
          const std::function<void(const std::string&)>& waiting)
        : request(request), changed(changed), waiting(waiting),
          stageStart(std::chrono::steady_clock::now()) {}

    // Bytes of the probe's output, as they come.
    void feed(const char* data, size_t size) {
        bool more = false;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != '\n') {
                pending += data[i];
                continue;
            }
            if (!pending.empty() && pending.back() == '\r')
                pending.pop_back();
            applyLine(probe, pending);
            pending.clear();
            more = true;
        }
        if (more) {
            restage();
            changed(probe);
        }
    }

    void line(const std::string& text) {
        applyLine(probe, text);
        restage();
        changed(probe);
    }

    // False once the stage is past its limit.
    bool onTime() {
        const auto spent = std::chrono::steady_clock::now() - stageStart;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(spent).count();
        if (ms > 1000 && !toldWait) {
            toldWait = true;
            waiting(waitText());
        }
        return ms <= static_cast<long long>(limitMs());
    }

    // The whole probe's limit, a bound behind the stages' own.
    unsigned totalMs() const { return 4 * probeTimeoutMs + request.acquireMs; }

    Probe probe;

  private:
    enum class Stage { Start, Plugin, ReaderLoad, ReaderCall, Acquire, Close, Done };

    Stage stageNow() const {
        const Probe::Plugin& plugin = probe.plugin;
        const Probe::Reader& reader = probe.reader;
        if (!probe.started)
            return Stage::Start;
        // A plugin stage that ended the process is over.
        if (plugin.loading && !plugin.done && !plugin.cut)
            return Stage::Plugin;
        if (reader.closing && !reader.closed)
            return Stage::Close;
        if (reader.acquiring && !reader.acquired)
            return Stage::Acquire;
        if (reader.calling && !reader.answered)
            return Stage::ReaderCall;
        if (reader.loading && !reader.done)
            return Stage::ReaderLoad;
        return Stage::Done;
    }

    // The stage's limit: the reader library's load and its presence probe
    // share one, as they always have.
    unsigned limitMs() const {
        return stage == Stage::Acquire ? request.acquireMs : probeTimeoutMs;
    }

    void restage() {
        const Stage now = stageNow();
        if (now == stage)
            return;
        const bool sameLimit = stage == Stage::ReaderLoad && now == Stage::ReaderCall;
        stage = now;
        toldWait = false;
        if (!sameLimit)
            stageStart = std::chrono::steady_clock::now();
    }

    std::string waitText() const {
        const std::string limit = " (up to " + std::to_string(limitMs() / 1000) + " s)";
        switch (stage) {
        case Stage::Start:
            return "waiting for certis-capture's probe process to start" + limit;
        case Stage::Plugin:
            return "waiting for the plugin to load and register" + limit;
        case Stage::ReaderLoad:
            return "waiting for " + libraryName + " to load" + limit;
        case Stage::ReaderCall:
            return std::string("waiting for ") + CERTIS_GET_HEATING_NAME + " to answer" + limit;
        case Stage::Acquire:
            return std::string("waiting for a finger: place one on the reader (") +
                   CERTIS_GET_FINGERPRINT_NAME + ", up to " +
                   std::to_string(request.acquireMs / 1000) + " s)";
        case Stage::Close:
            return std::string("waiting for ") + CERTIS_CLOSE_DLL_NAME + " to return" + limit;
        default:
            return "waiting for certis-capture's probe process to end" + limit;
        }
    }

    const ProbeRequest& request;
    const std::function<void(const Probe&)>& changed;
    const std::function<void(const std::string&)>& waiting;
    std::string pending;
    Stage stage = Stage::Start;
    std::chrono::steady_clock::time_point stageStart;
    bool toldWait = false;
};

void feedWatch(void* context, const char* data, size_t size) {
    static_cast<Watch*>(context)->feed(data, size);
}

bool watchTick(void* context, unsigned) {
    return static_cast<Watch*>(context)->onTime();
}

// What the probe's thread tells the check's, where the probe runs here.
struct Shared {
    std::mutex mutex;
    std::condition_variable told;
    std::deque<std::string> lines;
    bool finished = false;
};

// Where no process can be started (on Windows from a folder whose path is
// longer than CreateProcess takes), the probe runs here, on a thread: a
// library that crashes then ends the check, and one that hangs is left on
// its thread, which only ending the process can end.
Probe probeHere(const ProbeRequest& request, Watch& watch) {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::thread worker([shared, request] {
        probeSteps(request, [&shared](const std::string& line) {
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->lines.push_back(line);
            shared->told.notify_all();
        });
        std::lock_guard<std::mutex> guard(shared->mutex);
        shared->finished = true;
        shared->told.notify_all();
    });
    std::unique_lock<std::mutex> guard(shared->mutex);
    for (;;) {
        while (!shared->lines.empty()) {
            const std::string line = shared->lines.front();
            shared->lines.pop_front();
            guard.unlock();
            watch.line(line);
            guard.lock();
        }
        if (shared->finished)
            break;
        guard.unlock();
        const bool onTime = watch.onTime();
        guard.lock();
        if (!onTime) {
            guard.unlock();
            // The library cannot be unloaded while the call is in it.
            worker.detach();
            watch.probe.timedOut = watch.probe.mustEnd = true;
            return watch.probe;
        }
        shared->told.wait_for(guard, std::chrono::milliseconds(100));
    }
    guard.unlock();
    worker.join();
    return watch.probe;
}

// Removes the stand-in's folder that the check made for a probe, and its
// file, once nothing has it loaded: the probe process has ended, but the
// system may take a moment to let its files go.
void removeStandInFolder(const std::string& folder) {
    const std::string file = inFolder(folder, CAP_HOST_MODULE_NAME);
    for (int attempt = 0; attempt < 40; ++attempt) {
        osutil::removeFile(file.c_str());
        if (osutil::removeFolder(folder) || !osutil::isFolder(folder))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// One probe: in a process of its own, or, where none can be started, here.
void probeOnce(const ProbeRequest& given, Watch& watch) {
    // The stand-in's folder, made here so that it goes whatever the probe
    // does: a plugin that crashes or hangs as it loads ends the probe
    // process before it can remove its own.
    ProbeRequest request = given;
    if (!request.plugin.empty() &&
        !osutil::makePrivateTemporaryFolder(standInFolderPrefix, request.standInFolder))
        request.standInFolder.clear();
    std::string self;
    int exitCode = -1;
    if (osutil::executablePath(self)) {
        const std::string acquireMs = std::to_string(request.acquireMs);
        std::vector<const char*> arguments = {self.c_str(), probeOption};
        if (!request.plugin.empty())
            arguments.insert(arguments.end(), {pluginOption, request.plugin.c_str()});
        if (!request.standInFolder.empty())
            arguments.insert(arguments.end(), {standInFolderOption, request.standInFolder.c_str()});
        if (!request.reader.empty())
            arguments.insert(arguments.end(), {readerOption, request.reader.c_str()});
        if (request.acquireMs > 0)
            arguments.insert(arguments.end(), {acquireOption, acquireMs.c_str()});
        arguments.push_back(nullptr);
        osutil::RunOptions options;
        options.timeoutMs = watch.totalMs();
        options.sink = &feedWatch;
        options.tick = &watchTick;
        options.context = &watch;
        // A helper that the reader library starts must not outlive the
        // probe, nor keep the check reading its output.
        options.endDescendants = true;
        exitCode = osutil::runProgram(arguments.data(), options);
    }
    if (exitCode == -1 && !watch.probe.started) {
        watch.probe.inProcess = true;
        probeHere(request, watch);
    } else {
        watch.probe.exitCode = exitCode;
        watch.probe.timedOut = exitCode == osutil::runTimedOut;
    }
    // A stand-in still loaded here (a probe in this process that hung) is
    // removed before the check ends (StandInHost::removeAllBeforeEnd).
    if (!request.standInFolder.empty() && !watch.probe.mustEnd)
        removeStandInFolder(request.standInFolder);
}

} // namespace

Probe runProbe(const ProbeRequest& request, const std::function<void(const Probe&)>& changed,
               const std::function<void(const std::string&)>& waiting) {
    Watch watch(request, changed, waiting);
    probeOnce(request, watch);
    Probe::Plugin& plugin = watch.probe.plugin;
    if (watch.probe.started && !request.plugin.empty() && !plugin.done && !watch.probe.mustEnd) {
        // The plugin ended the probe: it is told so, and the reader gets a
        // process of its own.
        plugin.cut = true;
        plugin.exitCode = watch.probe.exitCode;
        plugin.timedOut = watch.probe.timedOut;
        changed(watch.probe);
        if (!request.reader.empty()) {
            ProbeRequest readerAlone = request;
            readerAlone.plugin.clear();
            Watch again(readerAlone, changed, waiting);
            again.probe.plugin = plugin;
            probeOnce(readerAlone, again);
            again.probe.ended = true;
            changed(again.probe);
            return again.probe;
        }
    }
    watch.probe.ended = true;
    changed(watch.probe);
    return watch.probe;
}

std::string howItEnded(const Probe& probe, const char* step, const std::string& what,
                       unsigned limitMs) {
    if (probe.timedOut)
        return std::string("hung when ") + step + ": wrong build or damaged, or the reader is " +
               "stuck (" + what + " had not ended after " + std::to_string(limitMs / 1000) + " s" +
               (probe.inProcess ? "" : ", in a separate certis-capture process") + ")";
    return std::string("crashed when ") + step + ": wrong build or damaged (" + what +
           " ended a separate certis-capture process with " + osutil::exitCodeText(probe.exitCode) +
           ")";
}
