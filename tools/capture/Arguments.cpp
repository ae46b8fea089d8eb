#include "tools/capture/Arguments.h"

#include "osutil/Console.h"
#include "tools/capture/Messages.h"
#include "tools/check/PluginChecks.h"
#include "tools/common/ModuleFile.h"
#include "tools/common/PlatformNames.h"
#include "tools/common/Simulated.h"

#include <stdio.h>
#include <stdlib.h>

namespace capturetool {

namespace {

std::string usage() {
    std::string text =
        "Usage: certis-capture [options]\n"
        "       certis-capture --check [--host PROGRAM] [--plugins DIR] [check options]\n"
        "\n"
        "Captures fingerprints from the Certis reader through CertisPlugin and saves\n"
        "them as 8-bit greyscale PNG files, plus a contact sheet; or, with --check,\n"
        "checks an installation.\n"
        "\n"
        "Options:\n"
        "  --count N      images to capture (default 5); a run numbers its images after\n"
        "                 those already in the folder\n"
        "  --out DIR      the folder to write them to (default captures)\n"
        "  --timeout S    seconds to wait for the reader, and for each image (default 10,\n"
        "                 at most 3600); with --check --acquire, for the test image\n"
        "  --trace FILE   append the plugin's trace to FILE (as CERTIS_TRACE=FILE does in a\n"
        "                 host): what was called, answered and delivered, and each reader\n"
        "                 call; when a capture times out, the reader call still under way\n"
        "                 is named from it\n";
    if (hasSimulatedReaders())
        text += simulatedReaderHelp();
    text += "  --quiet        print errors only (with --check: the FAIL and open lines, and\n"
            "                 the summary)\n"
            "  --check        check the set-up instead of capturing: the host's program and\n"
            "                 its host library, the plugin the host loads and its folder,\n"
            "                 every CertisExports.dll the plugin's search meets and the one it\n"
            "                 would load, its architecture, version and exports, whether the\n"
            "                 plugin registers, whether the library loads (with the system's\n"
            "                 reason if not) and whether a reader answers. One line per check,\n"
            "                 each starting with ok, note, open or FAIL; a FAIL says what to\n"
            "                 do, an open line what only the host's process knows and how to\n"
            "                 know it; checks that need a failed one are left out, and a\n"
            "                 summary ends it\n"
            "  --host PROGRAM with --check: the host's program (its .exe), to check against\n"
            "                 its architecture and its library, and to search as from its\n"
            "                 folder; without it certis-capture stands in for the host\n"
            "  --plugins DIR  with --check: the folder from which the host loads its\n"
            "                 plugins, whose CertisPlugin.dll is checked against this\n"
            "                 package's; without it, the one beside this program\n"
            "  --host-library PATH  with --check: the host library the host's process loads\n"
            "                 (lumarq.dll or lumarqjava.dll), where it is not beside its\n"
            "                 program: for a Java host, whose program is java.exe\n"
            "  --dll-folder DIR  with --check, once for each: a folder the host adds to its\n"
            "                 DLL search at run time (SetDllDirectoryW, AddDllDirectory);\n"
            "                 without it, those folders are not known\n"
            "  --acquire      with --check: also one test acquisition (place a finger)\n"
            "  --json         with --check: the report as JSON (see below)\n";
    if (hasSimulatedReaders())
        text += "                 --check also takes --simulated, which loads that simulated\n"
                "                 reader first\n";
    text += "  --version      show the version, and the checksum of the plugin beside it\n"
            "  --help, /?     show this text\n"
            "\n"
            "The plugin finds the reader library CertisExports.dll as it does in the host,\n"
            "in this order: already loaded; the executable's folder (here, this one's); the\n"
            "folder set by SetDllDirectoryW; the folders added by AddDllDirectory; the\n"
            "system folder; the Windows folder; the host library's folder; the plugin's own\n"
            "folder; then each absolute folder on PATH. Never the current folder.\n"
            "\n"
            "Exit codes: 0 done (with --check: no check failed), 2 bad arguments, 3 the\n"
            "reader library cannot be loaded, 4 no reader within the timeout, 5 no image\n"
            "within the timeout, 6 setup failure (files missing or not writable), 7 a\n"
            "--check check failed, 8 a library crashed (the message names it), 9 a --check\n"
            "check open (none failed, but one cannot be told from outside the host's\n"
            "process), 130 interrupted. A timeout ends the run within a second, also when a call "
            "into the\n"
            "reader is stuck; the tool then ends without unloading the plugin, and says so.\n"
            "\n"
            "--check --json prints one object: \"checks\", a list with an object per check\n"
            "({\"check\", \"status\": \"ok\", \"note\", \"open\" or \"FAIL\", \"text\", \"fix\"\n"
            "for a FAIL, \"todo\" for a note or an open one, \"details\": the indented\n"
            "lines}), and \"summary\" ({\"checks\", \"failed\", \"open\", \"notes\",\n"
            "\"passed\", \"acquisitionTried\", \"exitCode\", \"text\"}).\n";
    return text;
}

bool parsePositive(const char* text, double& value) {
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == '\0' && value > 0;
}

std::string versionText() {
    return std::string("certis-capture ") + CERTIS_VERSION + " (build " + CERTIS_BUILD_ID + "), " +
           architectureName(buildArchitecture()) + "\n" + platformNames.pluginFileName +
           " beside it: " + pluginDigestText() + "\n";
}

} // namespace

int parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        const size_t equals = argument.find('=');
        const bool inlineValue = argument.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const bool takesValue = argument == "--count" || argument == "--out" ||
                                argument == "--timeout" || argument == "--host" ||
                                argument == "--plugins" || argument == "--trace" ||
                                argument == "--host-library" || argument == "--dll-folder";
        if (takesValue && !inlineValue) {
            if (i + 1 >= argc) {
                fail("%s needs a value (see --help)", argument.c_str());
                return EXIT_USAGE;
            }
            value = argv[++i];
        }
        double number = 0;
        if (argument == "--help" || argument == "-h" || argument == "/?" || argument == "-?") {
            osutil::writeText(stdout, usage());
            return EXIT_DONE;
        } else if (argument == "--version") {
            osutil::writeText(stdout, versionText());
            return EXIT_DONE;
        } else if (argument == "--simulated") {
            if (!hasSimulatedReaders()) {
                fail("--simulated needs the simulated readers of a build (standins/ beside "
                     "certis-capture), and this copy has none; without it, certis-capture "
                     "captures from the reader installed on this machine");
                return EXIT_USAGE;
            }
            // Only the known ones: the name becomes part of a path.
            SimulatedReader reader;
            if (inlineValue && !chooseSimulatedReader(value, reader)) {
                fail("--simulated takes %s, not '%s'", simulatedReaderNames().c_str(),
                     value.c_str());
                return EXIT_USAGE;
            }
            options.simulated = true;
            if (inlineValue)
                options.simulatedReader = value;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--host" || argument == "--plugins") {
            if (value.empty()) {
                fail("%s needs %s, %s %s", argument.c_str(),
                     argument == "--host" ? "the host's program" : "the host's plugins folder",
                     argument.c_str(), argument == "--host" ? platformNames.hostExample : "DIR");
                return EXIT_USAGE;
            }
            (argument == "--host" ? options.host : options.plugins) = value;
            options.checkOption = argument;
        } else if (argument == "--host-library") {
            if (value.empty()) {
                fail("--host-library needs the host library's file, --host-library "
                     "PATH\\TO\\lumarqjava.dll");
                return EXIT_USAGE;
            }
            options.hostLibrary = value;
            options.checkOption = argument;
        } else if (argument == "--dll-folder") {
            if (!platformNames.runTimeFolders) {
                fail("--dll-folder is for Windows hosts: %s has no folders that a process adds "
                     "to its search at run time",
                     platformNames.loaderName);
                return EXIT_USAGE;
            }
            if (value.empty()) {
                fail("--dll-folder needs a folder, --dll-folder DIR");
                return EXIT_USAGE;
            }
            options.dllFolders.push_back(value);
            options.checkOption = argument;
        } else if (argument == "--json" || argument == "--acquire") {
            (argument == "--json" ? options.json : options.acquire) = true;
            options.checkOption = argument;
        } else if (argument == "--quiet") {
            options.quiet = true;
        } else if (argument == "--count") {
            if (!parsePositive(value.c_str(), number) || number != static_cast<int>(number) ||
                number > 1000) {
                fail("--count takes a whole number from 1 to 1000, not '%s'", value.c_str());
                return EXIT_USAGE;
            }
            options.count = static_cast<int>(number);
            options.captureOption = argument;
        } else if (argument == "--timeout") {
            if (!parsePositive(value.c_str(), number) || number > 3600) {
                fail("--timeout takes a number of seconds above 0 and up to 3600, not '%s'",
                     value.c_str());
                return EXIT_USAGE;
            }
            options.timeoutSeconds = number;
            options.timeoutGiven = true;
        } else if (argument == "--trace") {
            if (value.empty()) {
                fail("--trace needs a file to append the plugin's trace to");
                return EXIT_USAGE;
            }
            options.trace = value;
            options.captureOption = argument;
        } else if (argument == "--out") {
            if (value.empty()) {
                fail("--out needs a folder");
                return EXIT_USAGE;
            }
            options.out = value;
            options.captureOption = argument;
        } else {
            fail("unknown argument '%s' (see --help)", argv[i]);
            return EXIT_USAGE;
        }
    }
    if (options.check &&
        (!options.captureOption.empty() || (options.timeoutGiven && !options.acquire))) {
        fail("--check takes only --host, --plugins, --host-library, --dll-folder, --acquire (and "
             "--timeout with it), --json and --quiet%s, not %s (see --help)",
             hasSimulatedReaders() ? ", and --simulated in a build" : "",
             options.captureOption.empty() ? "--timeout without --acquire"
                                           : options.captureOption.c_str());
        return EXIT_USAGE;
    }
    if (options.check && options.host.empty() &&
        (!options.hostLibrary.empty() || !options.dllFolders.empty())) {
        fail("%s tells of the host given to --host: add --host %s",
             options.hostLibrary.empty() ? "--dll-folder" : "--host-library",
             platformNames.hostExample);
        return EXIT_USAGE;
    }
    if (!options.check && !options.checkOption.empty()) {
        fail("%s goes with --check: a capture runs in certis-capture itself (see --help)",
             options.checkOption.c_str());
        return EXIT_USAGE;
    }
    return -1;
}

} // namespace capturetool
