#include "tools/capture/Probe.h"

#include "library/CertisApi.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Platform.h"
#include "tools/capture/Check.h"
#include "tools/capture/CheckCommon.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

const char* const probeReaderOption = "--probe-reader";

namespace {

// What the probe process writes, one line for each step it reached.
const char* const probeStarted = "probe: started";
const char* const probeLoaded = "probe: loaded";
const char* const probeNotLoaded = "probe: not loaded: ";
const char* const probeNoEntry = "probe: no entry";
const char* const probeAnswered = "probe: answered ";
const char* const probeClosed = "probe: closed";

void collect(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

// The text after `prefix` on the line that begins with it, if there is one.
bool lineAfter(const std::string& output, const char* prefix, std::string& rest) {
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            rest = line.substr(strlen(prefix));
            return true;
        }
        start = end + 1;
    }
    return false;
}

struct Call {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int32_t code = 0;
};

// Where no process can be started (on Windows from a folder whose path is
// longer than CreateProcess takes), the probe runs here: a library that
// crashes then ends the check, and one that hangs is left on its thread.
Probe probeHere(const std::string& path) {
    Probe probe;
    probe.started = probe.inProcess = true;
    platform::ModuleHandle module = platform::loadLibrary(path.c_str());
    if (module == nullptr) {
        probe.notLoaded = true;
        if (!osutil::lastLoadError(path.c_str(), probe.loadError))
            probe.loadError = "no reason given";
        return probe;
    }
    probe.loaded = true;
    const auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(module, CERTIS_GET_HEATING_NAME));
    if (getHeating == nullptr) {
        probe.noEntry = true;
        platform::freeLibrary(module);
        return probe;
    }
    std::shared_ptr<Call> call = std::make_shared<Call>();
    std::thread caller([call, getHeating] {
        int32_t heating = 0;
        const int32_t code = getHeating(&heating);
        std::lock_guard<std::mutex> guard(call->mutex);
        call->code = code;
        call->finished = true;
        call->done.notify_all();
    });
    std::unique_lock<std::mutex> guard(call->mutex);
    if (!call->done.wait_for(guard, std::chrono::milliseconds(probeTimeoutMs),
                             [&] { return call->finished; })) {
        guard.unlock();
        // The library cannot be unloaded while the call is in it.
        caller.detach();
        probe.timedOut = probe.mustEnd = true;
        return probe;
    }
    probe.answered = true;
    probe.code = static_cast<uint32_t>(call->code);
    guard.unlock();
    caller.join();
    const auto closeDll = reinterpret_cast<CertisCloseDllFunction>(
        platform::resolveSymbol(module, CERTIS_CLOSE_DLL_NAME));
    if (closeDll != nullptr)
        closeDll();
    probe.closed = true;
    platform::freeLibrary(module);
    return probe;
}

} // namespace

Probe probeReader(const std::string& path) {
    Probe probe;
    std::string self;
    if (!osutil::executablePath(self))
        return probeHere(path);
    const char* arguments[] = {self.c_str(), probeReaderOption, path.c_str(), nullptr};
    std::string output, rest;
    probe.exitCode = osutil::runProcess(arguments, probeTimeoutMs, &collect, &output);
    probe.started = lineAfter(output, probeStarted, rest);
    if (!probe.started && probe.exitCode == -1)
        return probeHere(path);
    probe.started = true;
    probe.timedOut = probe.exitCode == osutil::runTimedOut;
    probe.loaded = lineAfter(output, probeLoaded, rest);
    probe.notLoaded = lineAfter(output, probeNotLoaded, probe.loadError);
    probe.noEntry = lineAfter(output, probeNoEntry, rest);
    probe.answered = lineAfter(output, probeAnswered, rest);
    if (probe.answered)
        probe.code = static_cast<uint32_t>(strtoul(rest.c_str(), nullptr, 16));
    probe.closed = lineAfter(output, probeClosed, rest);
    return probe;
}

std::string howItEnded(const Probe& probe, const char* step, const char* function) {
    const std::string what = function != nullptr ? std::string(function) : "loading it";
    if (probe.timedOut)
        return std::string("hung when ") + step + ": wrong build or damaged, or the reader is " +
               "stuck (" + what + " had not ended after " + std::to_string(probeTimeoutMs / 1000) +
               " s" + (probe.inProcess ? "" : ", in a separate certis-capture process") + ")";
    return std::string("crashed when ") + step + ": wrong build or damaged (" + what +
           " ended a separate certis-capture process with " + osutil::exitCodeText(probe.exitCode) +
           ")";
}

int runReaderProbe(const std::string& path) {
    // A library that crashes ends this process, quietly, for the check to
    // tell.
    osutil::endQuietlyOnCrash();
    osutil::writeText(stdout, std::string(probeStarted) + "\n");
    platform::ModuleHandle module = platform::loadLibrary(path.c_str());
    if (module == nullptr) {
        std::string reason;
        if (!osutil::lastLoadError(path.c_str(), reason))
            reason = "no reason given";
        osutil::writeText(stdout, std::string(probeNotLoaded) + reason + "\n");
        return 0;
    }
    osutil::writeText(stdout, std::string(probeLoaded) + "\n");
    const auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(module, CERTIS_GET_HEATING_NAME));
    if (getHeating == nullptr) {
        osutil::writeText(stdout, std::string(probeNoEntry) + "\n");
    } else {
        int32_t heating = 0;
        const int32_t code = getHeating(&heating);
        osutil::writeText(stdout, probeAnswered + hex(static_cast<uint32_t>(code)) + "\n");
        // As the plugin does before it unloads the library.
        const auto closeDll = reinterpret_cast<CertisCloseDllFunction>(
            platform::resolveSymbol(module, CERTIS_CLOSE_DLL_NAME));
        if (closeDll != nullptr)
            closeDll();
        osutil::writeText(stdout, std::string(probeClosed) + "\n");
    }
    platform::freeLibrary(module);
    return 0;
}
