// What certis-capture prints: the run's lines on standard output, each with
// the time since it started (none with --quiet), its errors on standard
// error, and the reader calls that the plugin's trace shows under way.
#ifndef CERTIS_TOOLS_CAPTURE_MESSAGES_H
#define CERTIS_TOOLS_CAPTURE_MESSAGES_H

#include <string>

namespace capturetool {

// The seconds since the run started.
double elapsedSeconds();

// A line of the run, timed at `seconds` or now.
void sayAt(double seconds, const std::string& line);
void say(const char* format, ...);

// An error: "certis-capture: " and the line, on standard error.
void fail(const char* format, ...);

// The reader calls still under way, from the trace, as a clause for a
// message (withClause, tools/common/Sentences.h): "the trace shows ... under
// way" or that it shows none; without --trace, how to see them.
std::string callsUnderWay();

} // namespace capturetool

#endif
