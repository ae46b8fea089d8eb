// The report of certis-capture --check. As text: one line per check, each
// starting with "ok", "note", "open" or "FAIL", lines indented below a check
// that tell more of it, and a summary line; with --quiet only the FAIL and
// open lines, their indented lines and the summary. As JSON (--json): one object with
// an object per check, in the same words, and the summary. Each check is
// printed as soon as it is known. Every line is cut at maxLineBytes, and
// every character in it that is not printable shows as an escape.
#ifndef CERTIS_TOOLS_CHECK_CHECKREPORT_H
#define CERTIS_TOOLS_CHECK_CHECKREPORT_H

#include "tools/check/Check.h"

#include <stddef.h>

#include <string>
#include <vector>

// No line the report prints is longer: text read from a crafted file must
// not make one of megabytes. Far longer than any path Windows takes.
const size_t maxLineBytes = 100000;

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
    void detail(const std::string& text);
    // What the check waits for, when a wait lasts (on standard error, so
    // that standard output stays the checks alone).
    void waiting(const std::string& text);
    // The summary; the JSON object ends with it.
    void finish();

    bool passed() const { return failures == 0 && opens == 0; }
    // 0, checkOpenExitCode or checkFailedExitCode.
    int exitCode() const;

  private:
    struct Item {
        std::string check, status, text, fix;
        std::vector<std::string> details;
    };
    void add(Check check, const char* status, const std::string& text, const std::string& fix);
    void flushItem();
    void print(const std::string& line);

    // Whether a status's lines are printed: with --quiet only those that
    // need doing something.
    bool shown(const std::string& status) const;

    bool json, quiet, acquire;
    bool pending = false; // a check told, not yet printed as JSON
    bool printedAny = false;
    bool readerAnswered = false;
    Item item;
    int checks = 0, failures = 0, notes = 0, opens = 0;
};

#endif
