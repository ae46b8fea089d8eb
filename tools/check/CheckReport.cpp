#include "tools/check/CheckReport.h"

#include "osutil/Console.h"
#include "tools/check/CheckCommon.h"
#include "tools/common/Sentences.h"

#include <stdio.h>

namespace {

// `text` fit to print and cut at the limit, on a character's first byte,
// saying how much was left out. Whatever a line holds, a name read from a
// file or a path with a lone surrogate, every character that is not
// printable shows as an escape (printable is the same on its own output).
std::string capped(const std::string& text) {
    const std::string line = printable(text);
    if (line.size() <= maxLineBytes)
        return line;
    size_t cut = maxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
        --cut;
    return line.substr(0, cut) + "... (" + std::to_string(line.size() - cut) +
           " more bytes left out)";
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    char escape[8];
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The JSON field of a status's second text: what to do, or how to know.
const char* secondField(const std::string& status) {
    return status == "FAIL" ? "fix" : status == "note" || status == "open" ? "todo" : nullptr;
}

} // namespace

Report::Report(bool json, bool quiet, bool acquire) : json(json), quiet(quiet), acquire(acquire) {}

void Report::ok(Check check, const std::string& text) {
    if (check == Check::Reader)
        readerAnswered = true;
    add(check, "ok", text, "");
}

void Report::note(Check check, const std::string& text, const std::string& todo) {
    ++notes;
    add(check, "note", text, todo);
}

void Report::fail(Check check, const std::string& text, const std::string& fix) {
    ++failures;
    add(check, "FAIL", text, fix);
}

void Report::open(Check check, const std::string& text, const std::string& todo) {
    ++opens;
    add(check, "open", text, todo);
}

bool Report::shown(const std::string& status) const {
    return !json && (!quiet || status == "FAIL" || status == "open");
}

void Report::add(Check check, const char* status, const std::string& text, const std::string& fix) {
    ++checks;
    flushItem();
    item = Item();
    item.check = checkNames[static_cast<size_t>(check)];
    item.status = status;
    item.text = capped(text);
    item.fix = capped(fix);
    pending = true;
    if (!shown(item.status))
        return;
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%-4s ", status);
    // Text and fix each a sentence: one that ends with one ("... (error 193).")
    // gets no second full stop.
    std::string line = prefix + item.check + ": " + item.text;
    if (item.status == "FAIL")
        line = sentence(line) + " Fix: " + sentence(item.fix);
    else if (item.status == "note" || item.status == "open")
        line = sentence(line) + " " + sentence(item.fix);
    print(capped(line));
}

void Report::detail(const std::string& text) {
    const std::string line = capped(text);
    item.details.push_back(line);
    if (shown(item.status))
        print("       " + line);
}

void Report::waiting(const std::string& text) {
    if (!quiet)
        osutil::writeText(stderr, "certis-capture: " + capped(text) + "\n");
}

void Report::flushItem() {
    if (!json || !pending)
        return;
    pending = false;
    std::string object = std::string(printedAny ? ",\n" : "{\"checks\": [\n") +
                         "  {\"check\": " + jsonString(item.check) +
                         ", \"status\": " + jsonString(item.status) +
                         ", \"text\": " + jsonString(item.text);
    if (const char* field = secondField(item.status))
        object += std::string(", \"") + field + "\": " + jsonString(item.fix);
    object += ", \"details\": [";
    for (size_t i = 0; i < item.details.size(); ++i)
        object += (i == 0 ? "" : ", ") + jsonString(item.details[i]);
    object += "]}";
    printedAny = true;
    osutil::writeText(stdout, object);
}

int Report::exitCode() const {
    return failures > 0 ? checkFailedExitCode : opens > 0 ? checkOpenExitCode : 0;
}

void Report::finish() {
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
    if (failures == 0 && notes > 0)
        summary += ", " + std::to_string(notes) + " with a note";
    // A reader that answers may still fail on its first image.
    if (!acquire && readerAnswered)
        summary += "; no test acquisition was tried (--acquire tries one: place a finger on the "
                   "reader when asked)";
    if (!json) {
        print(summary);
        return;
    }
    flushItem();
    osutil::writeText(stdout, std::string(printedAny ? "\n], " : "{\"checks\": [], ") +
                                  "\"summary\": {\"checks\": " + std::to_string(checks) +
                                  ", \"failed\": " + std::to_string(failures) + ", \"open\": " +
                                  std::to_string(opens) + ", \"notes\": " + std::to_string(notes) +
                                  ", \"passed\": " + (passed() ? "true" : "false") +
                                  ", \"acquisitionTried\": " + (acquire ? "true" : "false") +
                                  ", \"exitCode\": " + std::to_string(exitCode()) +
                                  ", \"text\": " + jsonString(summary) + "}}\n");
}

void Report::print(const std::string& line) {
    osutil::writeText(stdout, line + "\n");
}
