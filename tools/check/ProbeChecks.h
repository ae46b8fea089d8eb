// The checks that the probe process answers: whether the plugin loads and
// registers with the stand-in host library, whether the reader library
// loads as the plugin loads it, whether a reader answers, and, with
// --acquire, one acquisition. Each line is printed as soon as the probe has
// told enough for it. The load line has one back end per platform
// (ProbeChecksWin32.cpp, ProbeChecksPosix.cpp): on Windows the probe
// process is the load; elsewhere dlopen's search was.
#ifndef CERTIS_TOOLS_CHECK_PROBECHECKS_H
#define CERTIS_TOOLS_CHECK_PROBECHECKS_H

#include "tools/check/CheckCommon.h"
#include "tools/check/CheckReport.h"
#include "tools/check/LibrarySearch.h"
#include "tools/check/Probe.h"

// What the lines compare the probe's answers with.
struct ProbeContext {
    const Host* host = nullptr;
    ProbeRequest request;
    // The search's result and the library's file, where a reader is probed.
    const Located* located = nullptr;
    const ModuleFile* file = nullptr;
    bool architectureMatches = false;
};

class ProbeLines {
  public:
    ProbeLines(Report& report, const ProbeContext& context) : report(report), context(context) {}
    // Prints each line whose answer `probe` holds, once.
    void update(const Probe& probe);

  private:
    void registration(const Probe& probe);
    void reader(const Probe& probe);
    void acquisition(const Probe& probe);

    Report& report;
    const ProbeContext& context;
    bool registrationTold = false, loadTold = false, readerTold = false, acquisitionTold = false;
    bool loaded = false, present = false;
};

// The load line, as the platform decides it. True when the library loaded;
// false when it did not, or `probe` does not tell yet (`told` false).
bool checkLoad(Report& report, const ProbeContext& context, const Probe& probe, bool& told);

#endif
