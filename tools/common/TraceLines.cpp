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

namespace {

// Whether what[at...] is form[...] (or begins with it, with `prefix`), the
// values appended to `values`; the end of the match in `end`. A text (%s)
// runs to the first place where the rest matches: a reason of the system's
// may hold the words that follow it (" in ").
bool matchFrom(const char* f, const std::string& what, size_t at, std::vector<std::string>* values,
               bool prefix, size_t* end) {
    for (; *f != '\0' && *f != '%'; ++f, ++at)
        if (at >= what.size() || what[at] != *f)
            return false;
    if (*f == '\0') {
        if (!prefix && at != what.size())
            return false;
        if (end != nullptr)
            *end = at;
        return true;
    }
    const char directive = f[1];
    const char* rest = f + 2;
    const size_t kept = values != nullptr ? values->size() : 0;
    auto take = [&](size_t to) {
        if (values == nullptr)
            return matchFrom(rest, what, to, values, prefix, end);
        std::string value = what.substr(at, to - at);
        if ((directive == 'q' || directive == 'f') && value.size() >= 2 && value[0] == '"')
            value = value.substr(1, value.rfind('"') - 1);
        values->push_back(value);
        if (matchFrom(rest, what, to, values, prefix, end))
            return true;
        values->resize(kept);
        return false;
    };
    if (directive == 'q' || directive == 'f') {
        const size_t to = quotedEnd(what, at);
        return to != std::string::npos && take(to);
    }
    if (directive == 's') {
        // Up to each place the literal after it begins, the first first; at
        // the end of the form, a word (with `prefix`) or all the rest.
        const char* next = strchr(rest, '%');
        const std::string literal(rest, next != nullptr ? static_cast<size_t>(next - rest)
                                                        : strlen(rest));
        if (literal.empty()) {
            size_t to = prefix && *rest == '\0' ? what.find(' ', at) : what.size();
            if (to == std::string::npos)
                to = what.size();
            return take(to);
        }
        for (size_t to = what.find(literal, at); to != std::string::npos;
             to = what.find(literal, to + 1))
            if (take(to))
                return true;
        return false;
    }
    // A number, a code or an address: up to a space or the literal after it.
    size_t to = at;
    while (to < what.size() && what[to] != ' ' && (*rest == '\0' || what[to] != *rest))
        ++to;
    return to != at && take(to);
}

} // namespace

bool matchForm(const char* form, const std::string& what, std::vector<std::string>* values,
               bool prefix) {
    if (values != nullptr)
        values->clear();
    return matchFrom(form, what, 0, values, prefix, nullptr);
}

bool matchFormAt(const char* form, const std::string& what, size_t at, size_t& end,
                 std::vector<std::string>* values) {
    if (values != nullptr)
        values->clear();
    return matchFrom(form, what, at, values, true, &end);
}
