// certis-capture --read-trace's findings: what the story of a trace's last
// run (TraceStory.h) says, in an integrator's words, each an item of the
// tools' report (ok, note, open or FAIL, with what to do), in the order of
// cause and effect, so that the first that failed is the verdict.
#ifndef CERTIS_TOOLS_READTRACE_FINDINGS_H
#define CERTIS_TOOLS_READTRACE_FINDINGS_H

#include "tools/common/TraceFile.h"
#include "tools/readtrace/TraceStory.h"

#include <string>
#include <vector>

namespace readtrace {

enum class Status { Ok, Note, Open, Fail };

struct Finding {
    std::string name;
    Status status = Status::Ok;
    std::string text;
    std::string second; // for a FAIL what to do; for a note or open one how to know
    std::vector<std::string> details;
};

// What reading `file` came to, `counts` its lines.
struct Reading {
    const TraceStory& story;
    const TraceFileCounts& counts;
    std::string file;
    std::vector<Finding> findings;

    Finding& add(const std::string& name, Status status, const std::string& text,
                 const std::string& second = "");
    // "the plugin's capture thread (thread 256)", "a host thread (thread 36)".
    std::string threadName(unsigned long thread) const;
    // A moment of the trace, and as UTC where the first line tells.
    std::string at(uint64_t us) const;
    bool isCaptureThread(unsigned long thread) const;
};

// Every finding, in order: the trace itself, the registration, the reader
// library's load, the reader, the host's calls, the calls under way, the
// callbacks, the images and the states. Those that need one that failed
// are left out.
void findAll(Reading& reading);

// Each part (Findings*.cpp).
bool findTrace(Reading& reading); // false: nothing more can be read
void findRegistration(Reading& reading);
void findLoad(Reading& reading);
void findReader(Reading& reading);
void findHostCalls(Reading& reading);
void findUnderWay(Reading& reading);
void findCallbacks(Reading& reading);
void findImages(Reading& reading);
void findStates(Reading& reading);

} // namespace readtrace

#endif
