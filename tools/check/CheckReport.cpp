#include "tools/check/CheckReport.h"

#include "osutil/Console.h"

#include <stdio.h>

namespace {

std::string nameOf(Check check) {
    return checkNames[static_cast<size_t>(check)];
}

} // namespace

Report::Report(bool json, bool quiet, bool acquire) : lines(json, quiet), acquire(acquire) {}

void Report::ok(Check check, const std::string& text) {
    if (check == Check::Reader)
        readerAnswered = true;
    lines.ok(nameOf(check), text);
}

void Report::note(Check check, const std::string& text, const std::string& todo) {
    lines.note(nameOf(check), text, todo);
}

void Report::fail(Check check, const std::string& text, const std::string& fix) {
    lines.fail(nameOf(check), text, fix);
}

void Report::open(Check check, const std::string& text, const std::string& todo) {
    lines.open(nameOf(check), text, todo);
}

void Report::waiting(const std::string& text) {
    if (!lines.quiet())
        osutil::writeText(stderr, "certis-capture: " + ReportLines::capped(text) + "\n");
}

void Report::finish() {
    const int checks = lines.items(), failures = lines.failures(), opens = lines.opens();
    const std::string of = " of " + std::to_string(checks) + " check" + (checks == 1 ? "" : "s");
    std::string summary;
    if (failures > 0)
        summary = std::to_string(failures) + of + " failed" +
                  (opens > 0 ? ", " + std::to_string(opens) + " open" : "");
    else if (opens > 0)
        summary = std::to_string(opens) + of +
                  " open: not to be told from outside the host's process; the others passed";
    else
        summary = "all " + std::to_string(checks) + " check" + (checks == 1 ? "" : "s") + " passed";
    if (failures == 0 && lines.notes() > 0)
        summary += ", " + std::to_string(lines.notes()) + " with a note";
    // A reader that answers may still fail on its first image.
    if (!acquire && readerAnswered)
        summary += "; no test acquisition was tried (--acquire tries one: place a finger on the "
                   "reader when asked)";
    lines.finish(summary, {{"acquisitionTried", acquire ? "true" : "false"}});
}
