// certis-capture --check: for a machine where the reader "doesn't work",
// tells which of the usual causes it is. One line per check on standard
// output, each starting with "ok" or "FAIL"; a FAIL says what to do. Lines
// indented below a check tell more of it. A check that needs the result of
// one that failed is left out.
#ifndef CERTIS_TOOLS_CAPTURE_CHECK_H
#define CERTIS_TOOLS_CAPTURE_CHECK_H

#include <stddef.h>

#include <string>

// The checks, in the order their lines come. A check that needs one that
// failed is left out.
enum class Check { Host, Plugin, LibrarySearch, Architecture, Version, Exports, Load, Reader };

// Their names, as the lines give them, in that order: the tool's own list.
extern const char* const checkNames[];
extern const size_t checkCount;

// certis-capture's exit code when a check failed.
const int checkFailedExitCode = 7;

struct CheckOptions {
    // Loads this simulated reader (see Simulated.h) by path first, so that
    // the search finds it already loaded.
    bool simulated = false;
    std::string simulatedReader;
    // The host's program, as given; empty: certis-capture stands in for it.
    std::string host;
};

// Runs every check and prints its line. True when all passed.
bool runCheck(const CheckOptions& options);

// The hidden option with which --check runs certis-capture again to load the
// reader library and call it, so that a library that crashes or hangs ends
// that process, not the check: --probe-reader PATH.
extern const char* const probeReaderOption;

// What that process does: loads the library at the absolute PATH, calls
// Certis_GetHeating once and Certis_CloseDll, and tells each step on
// standard output. Its exit code.
int runReaderProbe(const std::string& path);

#endif
