// What one run of the plugin's trace tells, gathered line by line in bounded
// memory: the first lines (which build, which files), the registration, the
// reader library's loads, the host's calls and their answers, the calls still
// under way, the callbacks and images, the reader's answers and the states.
// certis-capture --read-trace tells it in an integrator's words
// (Findings.h); a "trace begins" line starts a new run, and only the last
// run of a file is kept.
#ifndef CERTIS_TOOLS_READTRACE_TRACESTORY_H
#define CERTIS_TOOLS_READTRACE_TRACESTORY_H

#include "tools/common/TraceLines.h"
#include "tools/readtrace/LoadWords.h"

#include <stdint.h>

#include <string>
#include <vector>

namespace readtrace {

// No list below grows past this: a trace of another program, or a crafted
// one, costs no more memory than the plugin's own.
const size_t maxKept = 32;

// A host callback that holds the capture thread this long delays every image
// and probe after it; a call that is under way this long (other than an
// acquisition, which waits for a finger) is held up.
const uint64_t longCallbackUs = 250000;
const uint64_t heldUpUs = 1000000;

enum class CallKind { Slot, Callback, Reader };

// A call with its begins line and, so far, no returns line.
struct OpenCall {
    CallKind kind = CallKind::Slot;
    std::string name; // "finalize", "image", "Certis_GetFingerprint", "load"
    std::string what; // its begins line, for its arguments
    uint64_t began = 0;
    unsigned long thread = 0;
    // A stop, finalize or slot 0 that began while it was under way, and
    // whether an abort was made meanwhile (for an acquisition).
    uint64_t stopAskedAt = 0;
    std::string stopBy; // the slot that asked
    bool stopAsked = false, aborted = false;
};

// A host's call answered with other than 0: one per slot and answer.
struct Answer {
    std::string slot, answer, id, stateThen;
    uint64_t count = 0, first = 0, last = 0;
    unsigned long thread = 0;
    bool fromCallback = false; // made on the capture thread, inside a callback
};

// A reader function's answers of one code, every call counted (each series
// of repeats by its count), from the first one's start to the last one's end.
struct Answers {
    std::string function, code;
    uint64_t count = 0, first = 0, last = 0;
    // Acquisitions under way when a stop, finalize or slot 0 came: ended by
    // its abort, or an image that the plugin discards.
    uint64_t stopped = 0;
};

// A host callback: how many, and the longest.
struct Callbacks {
    std::string name;
    uint64_t count = 0, longestUs = 0, longestAt = 0, overLimit = 0;
};

struct Transition {
    std::string from, to;
    uint64_t at = 0;
};

struct TraceStory {
    // The first lines.
    bool begun = false; // a "trace begins" line was read
    std::string version, build, system, machine, process, startedUtc, output, instead;
    bool toDebugger = false;
    std::string program, plugin;
    uint64_t runsBefore = 0; // earlier runs in the same file
    const RegistrationWord* registered = nullptr;
    std::vector<std::string> registrationValues;

    // The reader library's loads: the last one, how many, and the first
    // that failed.
    Load load, firstFailed;
    uint64_t loads = 0;

    // The host's calls, by slot, and those answered with other than 0.
    std::vector<std::pair<std::string, uint64_t>> calls;
    std::vector<Answer> answers;
    uint64_t answersLeftOut = 0;
    uint64_t capturesStarted = 0;
    bool imageCallbackNull = false; // a capture started with a null image callback

    // Calls under way, by thread, the innermost last; the capture threads.
    struct ThreadCalls {
        unsigned long thread = 0;
        std::vector<OpenCall> calls;
    };
    std::vector<ThreadCalls> open;
    std::vector<unsigned long> captureThreads;

    // The host's callbacks, the plug events and the images.
    std::vector<Callbacks> callbacks;
    uint64_t plugged = 0, lastPlugAt = 0;
    int lastPlugEvent = 0;
    uint64_t images = 0, firstImageAt = 0, lastImageAt = 0;

    // The reader's answers, by function and code.
    std::vector<Answers> readerAnswers;

    // The states: the first few and the last ones, how many, and since when
    // the last one holds.
    std::vector<Transition> firstTransitions, lastTransitions;
    uint64_t transitions = 0;
    uint64_t strandedAt = 0, strandedUntil = 0;
    bool wasStranded = false;

    // How the trace ends: unloaded, at its size limit, or with no last line.
    enum class End { None, Unloaded, Limit } end = End::None;
    std::string endWhy;
    uint64_t lastAt = 0; // the time of the last line
    uint64_t lines = 0;  // of this run
};

// Reads the trace's lines into the story of its last run.
class StoryReader {
  public:
    explicit StoryReader(TraceStory& story) : story(story) {}
    void take(const TraceLine& line);

  private:
    void begin(const TraceLine& line, const std::vector<std::string>& values);
    void slot(const TraceLine& line);
    void callback(const TraceLine& line);
    void reader(const TraceLine& line);
    void loadLine(const TraceLine& line);
    void state(const TraceLine& line);
    void returned(const TraceLine& line, CallKind kind, const std::string& name, uint64_t tookUs,
                  const std::string& answer);
    void countAnswer(const std::string& function, const std::string& code, uint64_t from,
                     uint64_t to, uint64_t count, bool stopped);
    std::vector<OpenCall>& openOn(unsigned long thread);
    // A call that `line` begins, open on its thread (within maxDepth).
    void begin(const TraceLine& line, CallKind kind, const std::string& name,
               const std::string& what = std::string());
    bool onCaptureThread(unsigned long thread) const;
    std::string stateNow() const;

    TraceStory& story;
    std::vector<std::string> values;
};

} // namespace readtrace

#endif
