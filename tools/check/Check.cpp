// certis-capture --check: the checks in their order, each in the file of its
// concern.
#include "tools/check/Check.h"

#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "platform/Module.h"
#include "standins/reader/CertisSimulator.h"
#include "tools/check/CheckCommon.h"
#include "tools/check/CheckReport.h"
#include "tools/check/HostChecks.h"
#include "tools/check/LibraryChecks.h"
#include "tools/check/LibrarySearch.h"
#include "tools/check/PluginChecks.h"
#include "tools/check/Probe.h"
#include "tools/check/ProbeChecks.h"
#include "tools/common/ModuleFile.h"
#include "tools/common/Simulated.h"
#include "tools/common/StandInHost.h"

#include <stdio.h>

const char* const checkNames[] = {"host",           "host library", "plugin",  "plugins folder",
                                  "library search", "architecture", "version", "exports",
                                  "registration",   "load",         "reader",  "acquisition"};
const size_t checkCount = sizeof checkNames / sizeof checkNames[0];
static_assert(sizeof checkNames / sizeof checkNames[0] ==
                  static_cast<size_t>(Check::Acquisition) + 1,
              "one name for each check");

int runCheck(const CheckOptions& options) {
    Report report(options.json, options.quiet, options.acquireMs > 0);
    platform::ModuleHandle simulator = nullptr;
    if (options.simulated) {
        // Loaded by path, so that the search finds it already loaded; the
        // probe process gets its behaviour through the environment.
        SimulatedReader reader;
        std::string path;
        if (chooseSimulatedReader(options.simulatedReader, reader))
            simulator = loadSimulatedReader(reader, path);
        if (simulator == nullptr) {
            // Not a check of the set-up: the build's own simulated reader.
            osutil::writeText(stderr, "certis-capture: cannot load the simulated reader " +
                                          (path.empty() ? options.simulatedReader : path) +
                                          "; --simulated needs a build's certis-capture, with "
                                          "standins/ beside it\n");
            return checkFailedExitCode;
        }
        osutil::setEnvironment(certisSimBehaviourVariable, reader.behaviour.c_str());
    }

    Host host;
    bool mustEnd = false;
    if (checkHost(report, options, host)) {
        checkHostLibrary(report, host);
        ProbeContext context;
        context.host = &host;
        context.request.plugin = checkPlugin(report, host, options.plugins);
        Located located = locate(report, host);
        ModuleFile file;
        const bool sameMachine = host.architecture == buildArchitecture();
        if (located.found) {
            if (located.readable.empty())
                located.readable = located.path;
            file = fileAt(located.readable);
            checkArchitecture(report, file, located.path, host, located);
            // A damaged file is read no further, nor loaded.
            const bool damaged = !damageText(file).empty();
            const bool readable = file.format == platformNames.nativeFormat && !damaged;
            if (readable) {
                checkVersion(report, file);
                checkExports(report, file);
            }
            context.architectureMatches = readable && file.architecture == host.architecture;
            if (sameMachine && !damaged) {
                context.located = &located;
                context.file = &file;
                if (located.loadable)
                    context.request.reader = located.readable;
                context.request.acquireMs = options.acquireMs;
            }
        }
        // This certis-capture loads nothing built for another machine.
        if (!sameMachine)
            context.request.plugin.clear();
        if (!context.request.plugin.empty() || context.located != nullptr) {
            ProbeLines lines(report, context);
            Probe probe;
            if (!context.request.plugin.empty() || !context.request.reader.empty())
                probe = runProbe(
                    context.request, [&lines](const Probe& now) { lines.update(now); },
                    [&report](const std::string& text) { report.waiting(text); });
            else
                probe.ended = true;
            lines.update(probe);
            mustEnd = probe.mustEnd;
        }
        if (located.found && !sameMachine) {
            const std::string wanted = architectureName(host.architecture);
            report.fail(Check::Load,
                        std::string("not tried: this certis-capture is ") +
                            architectureName(buildArchitecture()) + " and loads no library for " +
                            wanted + " processes",
                        "run the certis-capture of " + packageOf(host.architecture) + " (for " +
                            wanted + " hosts) with the same --host");
        }
        platform::freeLibrary(located.module);
    }
    report.finish();
    if (mustEnd) {
        // A call is stuck in the library: nothing else may run, but the
        // stand-in's private folder goes first.
        StandInHost::removeAllBeforeEnd(1000);
        fflush(stdout);
        fflush(stderr);
        osutil::terminateProcess(checkFailedExitCode);
    }
    platform::freeLibrary(simulator);
    return report.exitCode();
}
