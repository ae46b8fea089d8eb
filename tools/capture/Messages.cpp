#include "tools/capture/Messages.h"

#include "osutil/Console.h"
#include "tools/capture/Session.h"
#include "tools/common/TraceReading.h"

#include <stdarg.h>
#include <stdio.h>

#include <chrono>
#include <vector>

namespace capturetool {

double elapsedSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - session.start).count();
}

namespace {

// printf's formatting, whatever the length (paths may be long).
std::string formatted(const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    const int length = vsnprintf(nullptr, 0, format, arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

} // namespace

void sayAt(double seconds, const std::string& line) {
    if (session.options.quiet)
        return;
    char time[32];
    snprintf(time, sizeof time, "[%8.3f s] ", seconds);
    osutil::writeText(stdout, time + line + "\n");
}

void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    sayAt(elapsedSeconds(), line);
}

void fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    osutil::writeText(stderr, "certis-capture: " + line + "\n");
}

std::string callsUnderWay() {
    const std::string& trace = session.options.trace;
    if (trace.empty())
        return "certis-capture --trace FILE names the reader call under way";
    const std::vector<ReaderCallUnderWay> calls =
        readerCallsUnderWayInFile(trace, session.traceFrom);
    if (calls.empty())
        return "the trace (" + trace + ") shows no reader call under way";
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - session.initialized)
                                  .count());
    std::string text = "the trace (" + trace + ") shows ";
    text += calls.size() == 1 ? "a reader call" : std::to_string(calls.size()) + " reader calls";
    text += " still under way: ";
    for (size_t i = 0; i < calls.size(); ++i)
        text += (i == 0 ? "" : "; ") + describeCall(calls[i], now);
    return text;
}

} // namespace capturetool
