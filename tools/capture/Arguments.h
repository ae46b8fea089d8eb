// certis-capture's command line: its options, the help text that lists them,
// their parsing, and the exit codes, one per way the run can end.
#ifndef CERTIS_TOOLS_CAPTURE_ARGUMENTS_H
#define CERTIS_TOOLS_CAPTURE_ARGUMENTS_H

#include "tools/check/Check.h"

#include <string>
#include <vector>

namespace capturetool {

// Exit codes, one per way the run can end.
enum ExitCode {
    EXIT_DONE = 0,
    EXIT_USAGE = 2,
    EXIT_NO_READER_LIBRARY = 3,
    EXIT_NO_READER = 4,
    EXIT_NO_IMAGE = 5,
    EXIT_SETUP = 6,
    EXIT_CHECK_FAILED = checkFailedExitCode,
    EXIT_CRASHED = 8,
    EXIT_CHECK_OPEN = checkOpenExitCode,
    EXIT_INTERRUPTED = 130
};

struct Options {
    int count = 5;
    std::string out = "captures";
    double timeoutSeconds = 10.0;
    bool timeoutGiven = false;
    bool simulated = false;
    std::string simulatedReader = "standard";
    bool quiet = false;
    bool check = false;
    std::string host;
    std::string plugins;
    std::string hostLibrary;
    std::vector<std::string> dllFolders;
    bool json = false;
    bool acquire = false;
    std::string trace;         // the file the plugin's trace goes to
    std::string captureOption; // one given that --check does not take
    std::string checkOption;   // one given that only --check takes
};

// Parses the command line into `options`; prints the help or the version
// where asked. Returns -1 to go on, or an exit code.
int parseArguments(int argc, char** argv, Options& options);

} // namespace capturetool

#endif
