#include "tools/common/TraceReading.h"

#include "osutil/Files.h"
#include "tools/common/TraceLines.h"
#include "trace/TraceWords.h"

#include <stdio.h>
#include <stdlib.h>

std::vector<ReaderCallUnderWay> readerCallsUnderWay(const std::string& text) {
    namespace words = trace::words;
    std::vector<ReaderCallUnderWay> open;
    std::vector<unsigned long> captureThreads;
    std::vector<std::string> values;
    for (const TraceLine& line : parseTrace(text)) {
        if (matchForm(words::captureThreadBegins, line.what)) {
            captureThreads.push_back(line.thread);
            continue;
        }
        std::string function;
        bool begins = false;
        if (matchForm(words::readerBegins, line.what, &values) ||
            matchForm(words::fingerprintBegins, line.what, &values)) {
            function = values[0];
            begins = true;
        } else if (matchForm(words::loadBegins, line.what)) {
            function = "load";
            begins = true;
        } else if (matchForm(words::readerRepeated, line.what)) {
            continue; // calls that came and went
        } else if (!matchForm(words::readerReturns, line.what) &&
                   !matchForm(words::readerReturnsNothing, line.what) &&
                   !matchForm(words::loadFailedHead, line.what, nullptr, true) &&
                   !matchForm(words::loadReturned, line.what, nullptr, true)) {
            continue;
        }
        // A thread makes one reader call at a time: a returns line ends the
        // one it began.
        for (size_t i = 0; i < open.size(); ++i)
            if (open[i].thread == line.thread) {
                open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        if (begins) {
            ReaderCallUnderWay call;
            call.function = function;
            call.thread = line.thread;
            call.beganUs = line.time;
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
