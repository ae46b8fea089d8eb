// What the plugin's trace (CERTIS_TRACE, which certis-capture --trace sets)
// says is still under way: a reader call with its `begins` line and no
// `returns` line on the same thread. certis-capture names it when a capture
// times out, and when a reader call keeps it from shutting down.
#ifndef CERTIS_TOOLS_COMMON_TRACE_READING_H
#define CERTIS_TOOLS_COMMON_TRACE_READING_H

#include <stdint.h>
#include <string>
#include <vector>

struct ReaderCallUnderWay {
    std::string function;       // "Certis_GetFingerprint", or "load"
    unsigned long thread = 0;   // the system's number of the thread
    bool captureThread = false; // the plugin's capture thread
    uint64_t beganUs = 0;       // the trace's time of its begins line
};

// The reader calls under way in the trace text `text`, in the order they
// began. Lines that are not the trace's (cut, or of another program) are
// passed over.
std::vector<ReaderCallUnderWay> readerCallsUnderWay(const std::string& text);

// The same, from the file `path`, from byte `from` on (where this run's
// trace begins, in a file that earlier runs appended to). Empty when the
// file cannot be read.
std::vector<ReaderCallUnderWay> readerCallsUnderWayInFile(const std::string& path, uint64_t from);

// The size of the file `path`, 0 when there is none.
uint64_t traceFileSize(const std::string& path);

// One call as certis-capture tells it, `nowUs` being the trace's time now:
// "Certis_GetHeating on the plugin's capture thread (thread 256), for 2.0 s".
std::string describeCall(const ReaderCallUnderWay& call, uint64_t nowUs);

#endif
