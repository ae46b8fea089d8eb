#include "tools/common/TraceLines.h"

#include <string.h>

namespace {

// A decimal number at `at` followed by a space; false when there is none.
bool readNumber(const std::string& line, size_t& at, uint64_t& value) {
    const size_t first = at;
    value = 0;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9')
        value = value * 10 + static_cast<uint64_t>(line[at++] - '0');
    if (at == first || at == line.size() || line[at] != ' ')
        return false;
    ++at;
    return true;
}

// The end of a quoted text that starts at `at` (its closing quote, with
// "..." after it when it was cut), or npos.
size_t quotedEnd(const std::string& what, size_t at) {
    if (what.compare(at, 4, "null") == 0)
        return at + 4;
    if (at >= what.size() || what[at] != '"')
        return std::string::npos;
    for (size_t i = at + 1; i < what.size(); ++i) {
        if (what[i] == '\\') {
            ++i;
        } else if (what[i] == '"') {
            ++i;
            if (what.compare(i, 3, "...") == 0)
                i += 3;
            return i;
        }
    }
    return std::string::npos;
}

} // namespace

bool parseTraceLine(const std::string& text, TraceLine& line) {
    size_t at = 0;
    uint64_t thread = 0;
    if (!readNumber(text, at, line.time) || !readNumber(text, at, thread))
        return false;
    line.thread = static_cast<unsigned long>(thread);
    line.what = text.substr(at);
    if (!line.what.empty() && line.what.back() == '\r')
        line.what.pop_back();
    return !line.what.empty();
}

std::vector<TraceLine> parseTrace(const std::string& text) {
    std::vector<TraceLine> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        TraceLine line;
        if (parseTraceLine(text.substr(start, end - start), line))
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool matchForm(const char* form, const std::string& what, std::vector<std::string>* values,
               bool prefix) {
    if (values != nullptr)
        values->clear();
    size_t at = 0;
    for (const char* f = form; *f != '\0';) {
        if (*f != '%') {
            if (at >= what.size() || what[at] != *f)
                return false;
            ++at;
            ++f;
            continue;
        }
        const char directive = f[1];
        f += 2;
        // The literal text after the directive, up to the next one.
        const char* next = strchr(f, '%');
        const std::string literal(f, next != nullptr ? static_cast<size_t>(next - f) : strlen(f));
        size_t end;
        if (directive == 'q' || directive == 'f') {
            end = quotedEnd(what, at);
        } else if (directive == 's') {
            // A text runs up to the literal after it, or to the end.
            end = literal.empty() ? (prefix ? what.find(' ', at) : what.size())
                                  : what.find(literal, at);
            if (end == std::string::npos && literal.empty())
                end = what.size();
        } else {
            end = at;
            while (end < what.size() && what[end] != ' ' &&
                   (literal.empty() || what[end] != literal[0]))
                ++end;
            if (end == at)
                end = std::string::npos;
        }
        if (end == std::string::npos)
            return false;
        if (values != nullptr) {
            std::string value = what.substr(at, end - at);
            if ((directive == 'q' || directive == 'f') && value.size() >= 2 && value[0] == '"') {
                const size_t close = value.rfind('"');
                value = value.substr(1, close - 1);
            }
            values->push_back(value);
        }
        at = end;
    }
    return prefix || at == what.size();
}
