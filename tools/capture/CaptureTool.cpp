// certis-capture: loads the stand-in host library and the plugin exactly as
// the host library does, captures fingerprints and saves them as PNG files.
// It is a host as hosts should be: its callbacks only copy and note what
// they get, and its main thread prints, encodes and writes. Here: its entry
// point, the run's set-up and its summary; the rest by concern beside it.
#include "contract/CapturePlugin.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "tools/capture/Arguments.h"
#include "tools/capture/CaptureRun.h"
#include "tools/capture/CrashReport.h"
#include "tools/capture/ImageFiles.h"
#include "tools/capture/Messages.h"
#include "tools/capture/Session.h"
#include "tools/capture/ShutdownWatch.h"
#include "tools/check/Check.h"
#include "tools/check/Probe.h"
#include "tools/common/PlatformNames.h"
#include "tools/common/Simulated.h"
#include "tools/common/StandInHost.h"
#include "tools/common/TraceReading.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace capturetool;

const char* const ownPathUnknown =
    "cannot read the path of this program, beside which are the plugin and the files it "
    "loads; run it from an ordinary folder on a local drive";

std::string pluginPath;

int run(int argc, char** argv) {
    session.start = std::chrono::steady_clock::now();
    // The check's probe, in a process of its own.
    if (argc >= 2 && strcmp(argv[1], probeOption) == 0)
        return runProbeProcess(argc - 2, argv + 2);
    int parsed = parseArguments(argc, argv, session.options);
    if (parsed >= 0)
        return parsed;
    const Options& options = session.options;
    // Everything it loads is beside it; a relative name instead would be
    // looked up in the current folder, where anyone may have put a file.
    std::string folder, toolPath;
    if (!osutil::executableDirectory(folder) || !osutil::executablePath(toolPath)) {
        fail("%s", ownPathUnknown);
        return EXIT_SETUP;
    }
    if (options.check) {
        CheckOptions check;
        check.simulated = options.simulated;
        check.simulatedReader = options.simulatedReader;
        check.host = options.host;
        check.plugins = options.plugins;
        check.hostLibrary = options.hostLibrary;
        check.dllFolders = options.dllFolders;
        check.json = options.json;
        check.quiet = options.quiet;
        if (options.acquire)
            check.acquireMs = static_cast<unsigned>(options.timeoutSeconds * 1000);
        return runCheck(check);
    }

    if (!options.trace.empty()) {
        // The plugin reads it at initialize, as in a host's process.
        session.traceFrom = traceFileSize(options.trace);
        if (!osutil::setEnvironment("CERTIS_TRACE", options.trace.c_str())) {
            fail("cannot set CERTIS_TRACE for the plugin's trace");
            return EXIT_SETUP;
        }
    }
    // The host stand-in first, as in a real process, then the reader, then
    // the plugin, which registers with the host as it loads.
    if (!osutil::besideExecutable(platformNames.pluginFileName, pluginPath)) {
        fail("%s", ownPathUnknown);
        return EXIT_SETUP;
    }
    knowModule(toolPath, "certis-capture itself", "unzip the package again");
    knowModule(pluginPath, "the plugin",
               "put the plugin of this package beside certis-capture again");
    osutil::reportCrashes(&onCrash, EXIT_CRASHED);
    StandInHost host;
    std::string problem;
    if (!host.load(problem)) {
        fail("%s; unzip the whole package again", problem.c_str());
        return EXIT_SETUP;
    }
    platform::ModuleHandle simulator = nullptr;
    if (options.simulated) {
        // Loaded by path, so that the plugin's load by file name finds it.
        SimulatedReader reader;
        std::string simulatorPath;
        if (chooseSimulatedReader(options.simulatedReader, reader))
            simulator = loadSimulatedReader(reader, simulatorPath);
        if (simulator == nullptr) {
            fail("cannot load the simulated reader %s", simulatorPath.c_str());
            return EXIT_SETUP;
        }
    }
    platform::ModuleHandle pluginModule = platform::loadLibrary(pluginPath.c_str());
    std::string loadError;
    if (pluginModule == nullptr && !osutil::lastLoadError(pluginPath.c_str(), loadError))
        loadError = "no reason given";
    CapturePlugin* plugin = host.registered();
    if (pluginModule == nullptr || plugin == nullptr) {
        fail("cannot load the plugin %s (%s); put the %s of the same package beside "
             "certis-capture",
             pluginPath.c_str(),
             pluginModule == nullptr ? loadError.c_str()
                                     : "it loaded, but registered nothing with the stand-in host "
                                       "library",
             platformNames.pluginFileName);
        platform::freeLibrary(pluginModule);
        platform::freeLibrary(simulator);
        return EXIT_SETUP;
    }
    std::string why;
    if (!osutil::makeDirectory(options.out.c_str(), &why)) {
        fail("cannot create the folder %s: %s", options.out.c_str(), why.c_str());
        plugin->destroy(1);
        return EXIT_SETUP;
    }
    // Images of an earlier run stay: this run's come after them.
    session.firstNumber = nextImageNumber(options.out);
    if (session.firstNumber > 1)
        say("%s already holds images up to %s: this run's are numbered from %s",
            options.out.c_str(), imageName(session.firstNumber - 1).c_str(),
            imageName(session.firstNumber).c_str());
    const bool hadSheet = osutil::isFile(inOut(contactSheetName));
    // All the room the callbacks will use, made before they can come.
    session.images.resize(static_cast<size_t>(options.count) * slotBytes);
    session.taken.resize(static_cast<size_t>(options.count));

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const int result = capture(plugin);
    plugin->destroy(1);
    platform::freeLibrary(pluginModule);
    platform::freeLibrary(simulator);
    shutdownWatch.disarm();

    int saved = 0;
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        saved = session.saved;
    }
    const std::string sheet = inOut(contactSheetName);
    if (saved > 0 && !writeContactSheet(saved))
        fail("cannot write %s", sheet.c_str());
    else if (saved > 0)
        say("saved %s%s", sheet.c_str(), hadSheet ? " (in place of an earlier run's)" : "");
    const double seconds = elapsedSeconds();
    if (!options.quiet && (saved > 0 || result == EXIT_DONE))
        printf("%d image%s in %.2f s (%.2f images per second)\n", saved, saved == 1 ? "" : "s",
               seconds, seconds > 0 ? saved / seconds : 0.0);
    return result;
}

} // namespace

#if defined(_WIN32)
// The arguments as the system holds them, in UTF-16: main's 8-bit ones would
// have lost what the code page lacks, such as most characters of a folder
// name given to --out.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(osutil::fromUtf16(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    return run(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
