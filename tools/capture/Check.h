// certis-capture --check: for a machine where the reader "doesn't work",
// tells which of the usual causes it is. One line per check on standard
// output, each starting with "ok" or "FAIL"; a FAIL says what to do. A check
// that needs the result of one that failed is left out.
#ifndef CERTIS_TOOLS_CAPTURE_CHECK_H
#define CERTIS_TOOLS_CAPTURE_CHECK_H

#include <string>

// certis-capture's exit code when a check failed.
const int checkFailedExitCode = 7;

// The simulated readers that --simulated takes: the builds below
// bin/standins/reader/, and "unplugged", the standard build with no reader
// plugged in.
bool isSimulatedReader(const std::string& name);

// The folder below bin/standins/reader/ that holds the simulated reader `name`.
std::string simulatedReaderBuild(const std::string& name);

struct CheckOptions {
    // Loads the simulated reader `simulatedReader` by path first, so that the
    // search finds it already loaded.
    bool simulated = false;
    std::string simulatedReader = "standard";
};

// Runs every check and prints its line. True when all passed.
bool runCheck(const CheckOptions& options);

#endif
