// certis-capture --check: the checks in their order, each in the file of its
// concern.
#include "tools/capture/Check.h"

#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "standins/reader/CertisSimulator.h"
#include "tools/capture/CheckCommon.h"
#include "tools/capture/CheckReport.h"
#include "tools/capture/HostChecks.h"
#include "tools/capture/LibraryChecks.h"
#include "tools/capture/LibrarySearch.h"
#include "tools/capture/ModuleFile.h"
#include "tools/capture/Probe.h"
#include "tools/capture/ProbeChecks.h"
#include "tools/capture/Simulated.h"

#include <stdio.h>

const char* const checkNames[] = {"host",    "plugin",  "library search", "architecture",
                                  "version", "exports", "load",           "reader"};
const size_t checkCount = sizeof checkNames / sizeof checkNames[0];
static_assert(sizeof checkNames / sizeof checkNames[0] == static_cast<size_t>(Check::Reader) + 1,
              "one name for each check");

bool runCheck(const CheckOptions& options) {
    Report report;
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
            return false;
        }
        osutil::setEnvironment(certisSimBehaviourVariable, reader.behaviour.c_str());
    }

    Host host;
    if (checkHost(report, options, host)) {
        checkPlugin(report, host);
        Located located = locate(report, host);
        if (located.found) {
            if (located.readable.empty())
                located.readable = located.path;
            const ModuleFile file = readModuleFile(located.readable);
            checkArchitecture(report, file, located.path, host, located);
            const bool readable = file.format == platformNames.nativeFormat;
            if (readable) {
                checkVersion(report, file);
                checkExports(report, file);
            }
            const bool architectureMatches = readable && file.architecture == host.architecture;
            if (host.architecture != buildArchitecture()) {
                const std::string wanted = architectureName(host.architecture);
                report.fail(Check::Load,
                            std::string("not tried: this certis-capture is ") +
                                architectureName(buildArchitecture()) +
                                " and loads no library for " + wanted + " processes",
                            "run the certis-capture of " + packageOf(host.architecture) + " (for " +
                                wanted + " hosts) with the same --host");
            } else {
                Probe probe;
                if (located.loadable)
                    probe = probeReader(located.readable);
                if (checkLoad(report, located, file, architectureMatches, host, probe))
                    checkReader(report, file, probe);
                if (probe.mustEnd) {
                    // A call is stuck in the library: nothing else may run.
                    fflush(stdout);
                    fflush(stderr);
                    osutil::terminateProcess(checkFailedExitCode);
                }
            }
        }
        platform::freeLibrary(located.module);
    }
    platform::freeLibrary(simulator);
    return report.passed();
}
