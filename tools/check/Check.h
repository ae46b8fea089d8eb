// certis-capture --check: for a machine where the reader "doesn't work",
// tells which of the usual causes it is. One line per check on standard
// output, each starting with "ok", "note", "open" or "FAIL"; a FAIL says
// what to do, an open line what cannot be told from outside the host's
// process and how to know. Lines indented below a check tell more of it. A
// check that needs the result of one that failed is left out. Or all of it
// as JSON.
#ifndef CERTIS_TOOLS_CHECK_CHECK_H
#define CERTIS_TOOLS_CHECK_CHECK_H

#include <stddef.h>

#include <string>
#include <vector>

// The checks, in the order their lines come. A check that needs one that
// failed, or an option that was not given, is left out.
enum class Check {
    Host,
    HostLibrary,
    Plugin,
    PluginsFolder,
    LibrarySearch,
    Architecture,
    Version,
    Exports,
    Registration,
    Load,
    Reader,
    Acquisition
};

// Their names, as the lines give them, in that order: the tool's own list.
extern const char* const checkNames[];
extern const size_t checkCount;

// certis-capture's exit code when a check failed; and when none failed but
// one is open: what only the host's process knows decides it.
const int checkFailedExitCode = 7;
const int checkOpenExitCode = 9;

struct CheckOptions {
    // Loads this simulated reader (see Simulated.h) by path first, so that
    // the search finds it already loaded.
    bool simulated = false;
    std::string simulatedReader;
    // The host's program, as given; empty: certis-capture stands in for it.
    std::string host;
    // The folder from which the host loads its plugins, as given; empty
    // when not given.
    std::string plugins;
    // The host library that the host's process loads, as given, where it is
    // not where the process finds its own libraries; empty when not given.
    std::string hostLibrary;
    // The folders the host adds to its search at run time (SetDllDirectoryW,
    // AddDllDirectory), as given; with none given they are not known.
    std::vector<std::string> dllFolders;
    // One test acquisition, waited for this long; 0 for none.
    unsigned acquireMs = 0;
    bool json = false;
    bool quiet = false;
};

// Runs every check and prints its line. Its exit code: 0 when all passed,
// checkFailedExitCode when one failed, checkOpenExitCode when none failed
// but one is open.
int runCheck(const CheckOptions& options);

#endif
