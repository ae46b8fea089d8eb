// The report of certis-capture --check, in the lines of the tools' report
// (tools/common/ReportLines.h): one line per check, each starting with "ok",
// "note", "open" or "FAIL", lines indented below a check that tell more of
// it, and a summary line; or all of it as JSON (--json). Each check is
// printed as soon as it is known.
#ifndef CERTIS_TOOLS_CHECK_CHECKREPORT_H
#define CERTIS_TOOLS_CHECK_CHECKREPORT_H

#include "tools/check/Check.h"
#include "tools/common/ReportLines.h"

#include <string>

class Report {
  public:
    // `acquire`: whether a test acquisition was asked for; without one, the
    // summary says that none was tried where a reader answered.
    Report(bool json, bool quiet, bool acquire);
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;

    void ok(Check check, const std::string& text);
    // Passed, with something to know: what was not checked, and how to.
    void note(Check check, const std::string& text, const std::string& todo);
    // A FAIL line: what is wrong and, after "Fix:", what to do.
    void fail(Check check, const std::string& text, const std::string& fix);
    // An open line: what cannot be told from outside the host's process,
    // and how to know.
    void open(Check check, const std::string& text, const std::string& todo);
    // More about the check just told, indented below it.
    void detail(const std::string& text) { lines.detail(text); }
    // What the check waits for, when a wait lasts (on standard error, so
    // that standard output stays the checks alone).
    void waiting(const std::string& text);
    // The summary; the JSON object ends with it.
    void finish();

    bool passed() const { return lines.passed(); }
    // 0, checkOpenExitCode or checkFailedExitCode.
    int exitCode() const { return lines.exitCode(); }

  private:
    ReportLines lines;
    bool acquire;
    bool readerAnswered = false;
};

#endif
