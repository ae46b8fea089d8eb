#include "tools/check/CheckReport.h"

#include "osutil/Console.h"
#include "tools/check/CheckCommon.h"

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

} // namespace

Report::Report(bool json, bool quiet) : json(json), quiet(quiet) {}

void Report::ok(Check check, const std::string& text) {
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

void Report::add(Check check, const char* status, const std::string& text, const std::string& fix) {
    ++checks;
    flushItem();
    item = Item();
    item.check = checkNames[static_cast<size_t>(check)];
    item.status = status;
    item.text = capped(text);
    item.fix = capped(fix);
    open = true;
    if (json || (quiet && item.status != "FAIL"))
        return;
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%-4s ", status);
    std::string line = prefix + item.check + ": " + item.text;
    if (item.status == "FAIL")
        line += ". Fix: " + item.fix + ".";
    else if (item.status == "note")
        line += ". " + item.fix + ".";
    print(capped(line));
}

void Report::detail(const std::string& text) {
    const std::string line = capped(text);
    item.details.push_back(line);
    if (!json && !(quiet && item.status != "FAIL"))
        print("       " + line);
}

void Report::waiting(const std::string& text) {
    if (!quiet)
        osutil::writeText(stderr, "certis-capture: " + capped(text) + "\n");
}

void Report::flushItem() {
    if (!json || !open)
        return;
    open = false;
    std::string object = std::string(printedAny ? ",\n" : "{\"checks\": [\n") +
                         "  {\"check\": " + jsonString(item.check) +
                         ", \"status\": " + jsonString(item.status) +
                         ", \"text\": " + jsonString(item.text);
    if (item.status == "FAIL")
        object += ", \"fix\": " + jsonString(item.fix);
    else if (item.status == "note")
        object += ", \"todo\": " + jsonString(item.fix);
    object += ", \"details\": [";
    for (size_t i = 0; i < item.details.size(); ++i)
        object += (i == 0 ? "" : ", ") + jsonString(item.details[i]);
    object += "]}";
    printedAny = true;
    osutil::writeText(stdout, object);
}

void Report::finish() {
    const std::string summary =
        failures > 0
            ? std::to_string(failures) + " of " + std::to_string(checks) + " check" +
                  (checks == 1 ? "" : "s") + " failed"
            : "all " + std::to_string(checks) + " check" + (checks == 1 ? "" : "s") + " passed" +
                  (notes > 0 ? ", " + std::to_string(notes) + " with a note" : "");
    if (!json) {
        if (!quiet || failures > 0)
            print(summary);
        return;
    }
    flushItem();
    osutil::writeText(
        stdout, std::string(printedAny ? "\n], " : "{\"checks\": [], ") +
                    "\"summary\": {\"checks\": " + std::to_string(checks) + ", \"failed\": " +
                    std::to_string(failures) + ", \"notes\": " + std::to_string(notes) +
                    ", \"passed\": " + (failures == 0 ? "true" : "false") +
                    ", \"exitCode\": " + std::to_string(failures == 0 ? 0 : checkFailedExitCode) +
                    ", \"text\": " + jsonString(summary) + "}}\n");
}

void Report::print(const std::string& line) {
    osutil::writeText(stdout, line + "\n");
}
