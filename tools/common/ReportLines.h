// The report that certis-capture's --check and --read-trace both print. As
// text: one line per item, each starting with "ok", "note", "open" or "FAIL"
// and its name, lines indented below an item that tell more of it, and a
// summary line; with --quiet only the FAIL and open lines, their indented
// lines and the summary. As JSON (--json): one object, {"checks": [...],
// "summary": {...}}, with an object per item in the same words. Each item is
// printed as soon as it is told. Every line is cut at maxLineBytes, and every
// character in it that is not printable shows as an escape.
#ifndef CERTIS_TOOLS_COMMON_REPORTLINES_H
#define CERTIS_TOOLS_COMMON_REPORTLINES_H

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

// No line the report prints is longer: text read from a crafted file must
// not make one of megabytes. Far longer than any path Windows takes.
const size_t maxLineBytes = 100000;

// certis-capture's exit code when an item failed; and when none failed but
// one is open: what cannot be told from here decides it.
const int reportFailedExitCode = 7;
const int reportOpenExitCode = 9;

// A field of the JSON summary: its name and its value, already JSON.
using JsonField = std::pair<std::string, std::string>;

// `text` as a JSON string, quotes included.
std::string jsonString(const std::string& text);

class ReportLines {
  public:
    ReportLines(bool json, bool quiet);
    ReportLines(const ReportLines&) = delete;
    ReportLines& operator=(const ReportLines&) = delete;

    void ok(const std::string& name, const std::string& text);
    // Passed, with something to know: what was not checked, and how to.
    void note(const std::string& name, const std::string& text, const std::string& todo);
    // A FAIL line: what is wrong and, after "Fix:", what to do.
    void fail(const std::string& name, const std::string& text, const std::string& fix);
    // An open line: what cannot be told from here, and how to know.
    void open(const std::string& name, const std::string& text, const std::string& todo);
    // More about the item just told, indented below it.
    void detail(const std::string& text);
    // The summary line `text`; the JSON object ends with the summary, whose
    // fields are the counts, `middle`, the exit code, the text and `last`.
    void finish(const std::string& text, const std::vector<JsonField>& middle = {},
                const std::vector<JsonField>& last = {});

    int items() const { return count; }
    int failures() const { return failed; }
    int opens() const { return opened; }
    int notes() const { return noted; }
    bool passed() const { return failed == 0 && opened == 0; }
    // 0, reportOpenExitCode or reportFailedExitCode.
    int exitCode() const;
    bool quiet() const { return beQuiet; }

    // `text` fit to print and cut at the limit.
    static std::string capped(const std::string& text);

  private:
    struct Item {
        std::string name, status, text, second;
        std::vector<std::string> details;
    };
    void add(const std::string& name, const char* status, const std::string& text,
             const std::string& second);
    void flushItem();
    void print(const std::string& line);
    // Whether a status's lines are printed: with --quiet only those that
    // need doing something.
    bool shown(const std::string& status) const;

    bool json, beQuiet;
    bool pending = false; // an item told, not yet printed as JSON
    bool printedAny = false;
    Item item;
    int count = 0, failed = 0, noted = 0, opened = 0;
};

#endif
