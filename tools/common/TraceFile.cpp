#include "tools/common/TraceFile.h"

#include "osutil/Files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

void take(const std::string& text, bool overlong, const std::function<void(const TraceLine&)>& each,
          TraceFileCounts& counts) {
    TraceLine line;
    if (!overlong && parseTraceLine(text, line)) {
        ++counts.lines;
        each(line);
    } else if (!text.empty() && text != "\r") {
        ++counts.foreign;
    }
}

} // namespace

bool readTraceFile(const std::string& path, const std::function<void(const TraceLine&)>& each,
                   TraceFileCounts& counts, std::string& why) {
    counts = TraceFileCounts();
    FILE* file = osutil::openFile(path.c_str(), "rb");
    if (file == nullptr) {
        why = strerror(errno);
        return false;
    }
    if (!osutil::isFile(path)) {
        fclose(file);
        why = "it is not a file";
        return false;
    }
    std::string text;
    bool overlong = false;
    char buffer[65536];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, file)) > 0;) {
        counts.bytes += got;
        for (size_t at = 0; at < got;) {
            const void* found = memchr(buffer + at, '\n', got - at);
            const size_t end = found != nullptr
                                   ? static_cast<size_t>(static_cast<const char*>(found) - buffer)
                                   : got;
            // Only the start of a line that will not be read is kept.
            const size_t room = text.size() < traceLineKept ? traceLineKept - text.size() : 0;
            const size_t kept = end - at < room ? end - at : room;
            text.append(buffer + at, kept);
            overlong = overlong || kept < end - at;
            if (found == nullptr)
                break;
            take(text, overlong, each, counts);
            text.clear();
            overlong = false;
            at = end + 1;
        }
    }
    const bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) {
        why = "it could not be read to its end";
        return false;
    }
    if (!text.empty()) {
        // What was being written when the file was read, or the end of a
        // copy cut short: still read.
        counts.lastCut = true;
        take(text, overlong, each, counts);
    }
    return true;
}
