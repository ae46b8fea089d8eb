#include "tools/common/TraceReading.h"

#include "osutil/Files.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

// A number at `at` followed by a space; false when there is none.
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

// The next word at `at`, up to a space or the end.
std::string readWord(const std::string& line, size_t& at) {
    const size_t first = at;
    while (at < line.size() && line[at] != ' ')
        ++at;
    std::string word = line.substr(first, at - first);
    if (at < line.size())
        ++at;
    return word;
}

} // namespace

std::vector<ReaderCallUnderWay> readerCallsUnderWay(const std::string& text) {
    std::vector<ReaderCallUnderWay> open;
    std::vector<unsigned long> captureThreads;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size(); // a last line cut short is still read
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t at = 0;
        uint64_t time = 0, thread = 0;
        if (!readNumber(line, at, time) || !readNumber(line, at, thread))
            continue;
        const std::string kind = readWord(line, at);
        const std::string name = readWord(line, at);
        const std::string what = readWord(line, at);
        const unsigned long id = static_cast<unsigned long>(thread);
        if (kind == "thread" && name == "capture" && what == "begins") {
            captureThreads.push_back(id);
            continue;
        }
        if (kind != "reader" || (what != "begins" && what != "returns"))
            continue;
        // A thread makes one reader call at a time: a returns line ends the
        // one it began.
        for (size_t i = 0; i < open.size(); ++i)
            if (open[i].thread == id) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        if (what == "begins") {
            ReaderCallUnderWay call;
            call.function = name;
            call.thread = id;
            call.beganUs = time;
            open.push_back(call);
        }
    }
    for (ReaderCallUnderWay& call : open)
        for (unsigned long capture : captureThreads)
            call.captureThread = call.captureThread || call.thread == capture;
    return open;
}

uint64_t traceFileSize(const std::string& path) {
    FILE* file = osutil::openFile(path.c_str(), "rb");
    if (file == nullptr)
        return 0;
    // The file stays below the trace's limit of 16 MB: a long holds it.
    const long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : 0;
    fclose(file);
    return size > 0 ? static_cast<uint64_t>(size) : 0;
}

std::vector<ReaderCallUnderWay> readerCallsUnderWayInFile(const std::string& path, uint64_t from) {
    FILE* file = osutil::openFile(path.c_str(), "rb");
    if (file == nullptr)
        return {};
    std::string text;
    uint64_t at = 0;
    char buffer[65536];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0; at += got) {
        const uint64_t skip = from > at ? from - at : 0;
        if (skip < got)
            text.append(buffer + skip, got - static_cast<size_t>(skip));
    }
    fclose(file);
    return readerCallsUnderWay(text);
}

std::string describeCall(const ReaderCallUnderWay& call, uint64_t nowUs) {
    char took[64];
    snprintf(took, sizeof took, "%.1f",
             static_cast<double>(nowUs > call.beganUs ? nowUs - call.beganUs : 0) / 1e6);
    std::string text = call.function + " on ";
    text += call.captureThread ? "the plugin's capture thread" : "certis-capture's own thread";
    text += " (thread " + std::to_string(call.thread) + "), for " + took + " s";
    return text;
}
