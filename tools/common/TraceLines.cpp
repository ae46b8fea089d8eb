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

// Where each directive's value lies in the line, while a form is matched:
// nothing is copied until the whole form has matched.
struct Span {
    size_t from, to;
    char directive;
};
// More than any form of trace/TraceWords.h has.
const size_t maxSpans = 16;

struct Match {
    const std::string& what;
    bool prefix;
    Span spans[maxSpans];
    size_t count = 0;
    size_t end = 0;
};

// Whether what[at...] is form[...] (or begins with it, with `prefix`), the
// values' places in `match`. A text (%s) runs to the first place where the
// rest matches: a place of the search has words, and the words that follow
// it, in it.
bool matchFrom(const char* f, size_t at, Match& match) {
    const std::string& what = match.what;
    for (; *f != '\0' && *f != '%'; ++f, ++at)
        if (at >= what.size() || what[at] != *f)
            return false;
    if (*f == '\0') {
        if (!match.prefix && at != what.size())
            return false;
        match.end = at;
        return true;
    }
    if (match.count >= maxSpans)
        return false;
    const char directive = f[1];
    const char* rest = f + 2;
    const size_t index = match.count;
    auto take = [&](size_t to) {
        match.spans[index] = {at, to, directive};
        match.count = index + 1;
        return matchFrom(rest, to, match);
    };
    if (directive == 'q' || directive == 'f') {
        const size_t to = quotedEnd(what, at);
        return to != std::string::npos && take(to);
    }
    if (directive == 's') {
        // Up to each place the literal after it begins, the first first; at
        // the end of the form, a word (with `prefix`) or all the rest.
        const char* next = strchr(rest, '%');
        const size_t length = next != nullptr ? static_cast<size_t>(next - rest) : strlen(rest);
        if (length == 0) {
            size_t to = match.prefix && *rest == '\0' ? what.find(' ', at) : what.size();
            if (to == std::string::npos)
                to = what.size();
            return take(to);
        }
        for (size_t to = what.find(rest, at, length); to != std::string::npos;
             to = what.find(rest, to + 1, length))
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

bool matchWith(const char* form, const std::string& what, size_t at, bool prefix,
               std::vector<std::string>* values, size_t* end) {
    if (values != nullptr)
        values->clear();
    Match match{what, prefix, {}, 0, 0};
    if (!matchFrom(form, at, match))
        return false;
    if (end != nullptr)
        *end = match.end;
    for (size_t i = 0; values != nullptr && i < match.count; ++i) {
        const Span& span = match.spans[i];
        size_t from = span.from, to = span.to;
        // A quoted text without its quotes (and the "..." of one cut).
        if ((span.directive == 'q' || span.directive == 'f') && to - from >= 2 &&
            what[from] == '"') {
            to = what.rfind('"', to - 1);
            ++from;
        }
        values->push_back(what.substr(from, to - from));
    }
    return true;
}

} // namespace

bool matchForm(const char* form, const std::string& what, std::vector<std::string>* values,
               bool prefix) {
    return matchWith(form, what, 0, prefix, values, nullptr);
}

bool matchFormAt(const char* form, const std::string& what, size_t at, size_t& end,
                 std::vector<std::string>* values) {
    return matchWith(form, what, at, true, values, &end);
}
