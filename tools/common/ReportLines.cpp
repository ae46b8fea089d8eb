#include "tools/common/ReportLines.h"

#include "osutil/Console.h"
#include "tools/common/Printable.h"
#include "tools/common/Sentences.h"

#include <stdio.h>

namespace {

// The JSON field of a status's second text: what to do, or how to know.
const char* secondField(const std::string& status) {
    return status == "FAIL" ? "fix" : status == "note" || status == "open" ? "todo" : nullptr;
}

} // namespace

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

// Whatever a line holds, a name read from a file or a path with a lone
// surrogate, every character that is not printable shows as an escape
// (printable is the same on its own output); cut on a character's first
// byte, saying how much was left out.
std::string ReportLines::capped(const std::string& text) {
    const std::string line = printable(text);
    if (line.size() <= maxLineBytes)
        return line;
    size_t cut = maxLineBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80)
        --cut;
    return line.substr(0, cut) + "... (" + std::to_string(line.size() - cut) +
           " more bytes left out)";
}

ReportLines::ReportLines(bool json, bool quiet) : json(json), beQuiet(quiet) {}

void ReportLines::ok(const std::string& name, const std::string& text) {
    add(name, "ok", text, "");
}

void ReportLines::note(const std::string& name, const std::string& text, const std::string& todo) {
    ++noted;
    add(name, "note", text, todo);
}

void ReportLines::fail(const std::string& name, const std::string& text, const std::string& fix) {
    ++failed;
    add(name, "FAIL", text, fix);
}

void ReportLines::open(const std::string& name, const std::string& text, const std::string& todo) {
    ++opened;
    add(name, "open", text, todo);
}

bool ReportLines::shown(const std::string& status) const {
    return !json && (!beQuiet || status == "FAIL" || status == "open");
}

void ReportLines::add(const std::string& name, const char* status, const std::string& text,
                      const std::string& second) {
    ++count;
    flushItem();
    item = Item();
    item.name = name;
    item.status = status;
    item.text = capped(text);
    item.second = capped(second);
    pending = true;
    if (!shown(item.status))
        return;
    char prefix[8];
    snprintf(prefix, sizeof prefix, "%-4s ", status);
    // Text and fix each a sentence: one that ends with one ("... (error 193).")
    // gets no second full stop.
    std::string line = prefix + item.name + ": " + item.text;
    if (item.status == "FAIL")
        line = sentence(line) + " Fix: " + sentence(item.second);
    else if (item.status == "note" || item.status == "open")
        line = sentence(line) + " " + sentence(item.second);
    print(capped(line));
}

void ReportLines::detail(const std::string& text) {
    const std::string line = capped(text);
    item.details.push_back(line);
    if (shown(item.status))
        print("       " + line);
}

void ReportLines::flushItem() {
    if (!json || !pending)
        return;
    pending = false;
    std::string object = std::string(printedAny ? ",\n" : "{\"checks\": [\n") +
                         "  {\"check\": " + jsonString(item.name) +
                         ", \"status\": " + jsonString(item.status) +
                         ", \"text\": " + jsonString(item.text);
    if (const char* field = secondField(item.status))
        object += std::string(", \"") + field + "\": " + jsonString(item.second);
    object += ", \"details\": [";
    for (size_t i = 0; i < item.details.size(); ++i)
        object += (i == 0 ? "" : ", ") + jsonString(item.details[i]);
    object += "]}";
    printedAny = true;
    osutil::writeText(stdout, object);
}

int ReportLines::exitCode() const {
    return failed > 0 ? reportFailedExitCode : opened > 0 ? reportOpenExitCode : 0;
}

void ReportLines::finish(const std::string& text, const std::vector<JsonField>& middle,
                         const std::vector<JsonField>& last) {
    if (!json) {
        print(capped(text));
        return;
    }
    flushItem();
    std::string summary =
        std::string(printedAny ? "\n], " : "{\"checks\": [], ") +
        "\"summary\": {\"checks\": " + std::to_string(count) +
        ", \"failed\": " + std::to_string(failed) + ", \"open\": " + std::to_string(opened) +
        ", \"notes\": " + std::to_string(noted) + ", \"passed\": " + (passed() ? "true" : "false");
    for (const JsonField& field : middle)
        summary += ", \"" + field.first + "\": " + field.second;
    summary +=
        ", \"exitCode\": " + std::to_string(exitCode()) + ", \"text\": " + jsonString(capped(text));
    for (const JsonField& field : last)
        summary += ", \"" + field.first + "\": " + field.second;
    osutil::writeText(stdout, summary + "}}\n");
}

void ReportLines::print(const std::string& line) {
    osutil::writeText(stdout, line + "\n");
}
