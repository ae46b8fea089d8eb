#include "tools/readtrace/TraceStory.h"

#include "trace/TraceWords.h"

#include <stdlib.h>

namespace readtrace {

namespace {

namespace words = trace::words;

// At most so many threads and calls inside one another on each are
// followed: the plugin's own trace has a few, each a call or three deep.
const size_t maxThreads = 64, maxDepth = 8, maxFirstTransitions = 8;

uint64_t number(const std::string& text) {
    return strtoull(text.c_str(), nullptr, 10);
}

// The entry of `list` named `name` (by `key`), made if there is room; null
// when there is none.
template <typename T, typename Key>
T* entry(std::vector<T>& list, const Key& key, size_t room = maxKept) {
    for (T& item : list)
        if (key(item))
            return &item;
    if (list.size() >= room)
        return nullptr;
    list.emplace_back();
    return &list.back();
}

bool isStop(const std::string& slot) {
    return slot == "stopCapture" || slot == "finalize" || slot == "destroy";
}

} // namespace

std::vector<OpenCall>& StoryReader::openOn(unsigned long thread) {
    TraceStory::ThreadCalls* calls = entry(
        story.open, [&](const TraceStory::ThreadCalls& t) { return t.thread == thread; },
        maxThreads);
    if (calls == nullptr) {
        static std::vector<OpenCall> none;
        none.clear();
        return none;
    }
    calls->thread = thread;
    return calls->calls;
}

void StoryReader::begin(const TraceLine& line, CallKind kind, const std::string& name,
                        const std::string& what) {
    std::vector<OpenCall>& calls = openOn(line.thread);
    if (calls.size() >= maxDepth)
        return;
    OpenCall call;
    call.kind = kind;
    call.name = name;
    call.what = what;
    call.began = line.time;
    call.thread = line.thread;
    calls.push_back(call);
}

bool StoryReader::onCaptureThread(unsigned long thread) const {
    for (unsigned long capture : story.captureThreads)
        if (capture == thread)
            return true;
    return false;
}

std::string StoryReader::stateNow() const {
    return story.lastTransitions.empty() ? std::string() : story.lastTransitions.back().to;
}

void StoryReader::take(const TraceLine& line) {
    const std::string& what = line.what;
    size_t end = 0;
    // The first line, with its end as the plugin writes it: to a file, or to
    // the debugger's output.
    static const std::string toFile = std::string(words::traceBegins) + words::traceToFile;
    static const std::string toDebugger = std::string(words::traceBegins) + words::traceToDebugger;
    if (matchFormAt(toFile.c_str(), what, 0, end, &values) ||
        matchForm(toDebugger.c_str(), what, &values)) {
        begin(line, values);
        if (end != 0 && matchFormAt(words::traceInstead, what, end, end, &values))
            story.instead = values[0];
        return;
    }
    if (what.rfind("trace begins ", 0) == 0) {
        begin(line, {}); // its words cut short, or of another version
        return;
    }
    ++story.lines;
    if (line.time > story.lastAt)
        story.lastAt = line.time;
    const std::string kind = what.substr(0, what.find(' '));
    if (kind == "slot") {
        slot(line);
    } else if (kind == "callback") {
        callback(line);
    } else if (kind == "reader") {
        reader(line);
    } else if (kind == "state") {
        state(line);
    } else if (matchForm(words::captureThreadBegins, what)) {
        if (!onCaptureThread(line.thread) && story.captureThreads.size() < maxKept)
            story.captureThreads.push_back(line.thread);
    } else if (matchForm(words::captureThreadEnds, what)) {
        openOn(line.thread).clear();
    } else if (matchForm(words::traceProgram, what, &values)) {
        story.program = values[0];
    } else if (matchForm(words::tracePlugin, what, &values)) {
        story.plugin = values[0];
    } else if (matchForm(words::limitReached, what, &values)) {
        story.end = TraceStory::End::Limit;
        story.endWhy = values[0];
    } else if (matchForm(words::traceEnds, what, &values)) {
        story.end = TraceStory::End::Unloaded;
        story.endWhy = values[0];
    } else if (const RegistrationWord* word = registrationWord(what, values)) {
        story.registered = word;
        story.registrationValues = values;
    }
}

void StoryReader::begin(const TraceLine& line, const std::vector<std::string>& first) {
    // A new run, appended to the same file: only the last one is told.
    const uint64_t before = story.runsBefore + (story.begun || story.lines > 0 ? 1 : 0);
    story = TraceStory();
    story.runsBefore = before;
    story.begun = true;
    story.lastAt = line.time;
    if (first.size() < 6)
        return;
    story.version = first[0];
    story.build = first[1];
    story.system = first[2];
    story.machine = first[3];
    story.process = first[4];
    story.startedUtc = first[5];
    story.toDebugger = first.size() < 7;
    if (!story.toDebugger)
        story.output = first[6];
}

void StoryReader::slot(const TraceLine& line) {
    std::vector<std::string>& v = values;
    if (matchForm(words::slotBegins, line.what, &v, true)) {
        const std::string name = v[0];
        begin(line, CallKind::Slot, name, line.what);
        auto* counted = entry(story.calls, [&](const auto& c) { return c.first == name; });
        if (counted != nullptr) {
            counted->first = name;
            ++counted->second;
        }
        // An acquisition under way that a stop now asks to end.
        if (isStop(name))
            for (TraceStory::ThreadCalls& thread : story.open)
                for (OpenCall& call : thread.calls)
                    if (call.kind == CallKind::Reader && call.name == "Certis_GetFingerprint" &&
                        !call.stopAsked) {
                        call.stopAsked = true;
                        call.stopAskedAt = line.time;
                        call.stopBy = name;
                    }
        return;
    }
    if (matchForm(words::slotReturns, line.what, &v) ||
        matchForm(words::slotReturnsAddress, line.what, &v) ||
        matchForm(words::slotReturnsText, line.what, &v))
        returned(line, CallKind::Slot, v[0], number(v[2]), v[1]);
}

void StoryReader::returned(const TraceLine& line, CallKind kind, const std::string& name,
                           uint64_t tookUs, const std::string& answer) {
    std::vector<OpenCall>& calls = openOn(line.thread);
    OpenCall call;
    bool found = false;
    for (size_t i = calls.size(); i-- > 0;)
        if (calls[i].kind == kind && calls[i].name == name) {
            call = calls[i];
            calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(i), calls.end());
            found = true;
            break;
        }
    if (kind == CallKind::Callback) {
        Callbacks* stats =
            entry(story.callbacks, [&](const Callbacks& c) { return c.name == name; });
        if (stats != nullptr) {
            stats->name = name;
            ++stats->count;
            if (tookUs >= longCallbackUs)
                ++stats->overLimit;
            if (tookUs > stats->longestUs) {
                stats->longestUs = tookUs;
                stats->longestAt = line.time - (tookUs < line.time ? tookUs : line.time);
            }
        }
        return;
    }
    if (kind == CallKind::Reader) {
        if (!answer.empty())
            countAnswer(name, answer, line.time > tookUs ? line.time - tookUs : 0, line.time, 1,
                        found && (call.aborted || call.stopAsked));
        return;
    }
    // A host's call: its answer, where it is not 0 (nor an address or text).
    if (name == "startCapture" && answer == "0") {
        ++story.capturesStarted;
        if (found && call.what.find(" image null ") != std::string::npos)
            story.imageCallbackNull = true;
    }
    if (name == "destroy" || name == "shortName" || answer == "0")
        return;
    Answer* told =
        entry(story.answers, [&](const Answer& a) { return a.slot == name && a.answer == answer; });
    if (told == nullptr) {
        ++story.answersLeftOut;
        return;
    }
    if (told->count == 0) {
        told->slot = name;
        told->answer = answer;
        told->first = found ? call.began : line.time;
        told->thread = line.thread;
        told->stateThen = stateNow();
        told->fromCallback = false;
        for (const OpenCall& outer : calls)
            told->fromCallback = told->fromCallback || outer.kind == CallKind::Callback;
        std::vector<std::string> id;
        if (found && matchForm(words::startCaptureBegins, call.what, &id))
            told->id = id[0];
        else if (found && matchForm(words::slotBeginsWithId, call.what, &id))
            told->id = id[1];
    }
    ++told->count;
    told->last = line.time;
}

void StoryReader::callback(const TraceLine& line) {
    std::vector<std::string>& v = values;
    if (matchForm(words::callbackReturns, line.what, &v)) {
        returned(line, CallKind::Callback, v[0], number(v[1]), "");
        return;
    }
    if (!matchForm(words::callbackBegins, line.what, &v, true) &&
        !matchForm(words::imageCallbackBegins, line.what, &v, true))
        return;
    const std::string name = line.what.substr(9, line.what.find(' ', 9) - 9);
    // Callbacks come from the capture thread alone.
    if (!onCaptureThread(line.thread) && story.captureThreads.size() < maxKept)
        story.captureThreads.push_back(line.thread);
    begin(line, CallKind::Callback, name);
    if (name == "image") {
        if (story.images++ == 0)
            story.firstImageAt = line.time;
        story.lastImageAt = line.time;
    } else if (name == "plug" && matchForm(words::callbackBegins, line.what, &v)) {
        story.lastPlugEvent = atoi(v[1].c_str());
        story.lastPlugAt = line.time;
        if (story.lastPlugEvent != 20)
            ++story.plugged;
    }
}

void StoryReader::countAnswer(const std::string& function, const std::string& code, uint64_t from,
                              uint64_t to, uint64_t count, bool stopped) {
    Answers* answers = entry(story.readerAnswers, [&](const Answers& a) {
        return a.function == function && a.code == code;
    });
    if (answers == nullptr)
        return;
    if (answers->count == 0) {
        answers->function = function;
        answers->code = code;
        answers->first = from;
    }
    answers->count += count;
    answers->last = to;
    answers->stopped += stopped ? count : 0;
}

void StoryReader::reader(const TraceLine& line) {
    std::vector<std::string>& v = values;
    Load load = story.load;
    if (readLoadLine(line.what, line.time, line.thread, load)) {
        const bool began = load.begun && !load.ended;
        story.load = load;
        if (began) {
            begin(line, CallKind::Reader, "load");
        } else if (load.ended && load.ending != nullptr) {
            ++story.loads;
            if (!load.loaded && !story.firstFailed.ended)
                story.firstFailed = load;
            returned(line, CallKind::Reader, "load", load.tookUs, "");
        }
        return;
    }
    if (matchForm(words::readerRepeated, line.what, &v)) {
        const uint64_t span = number(v[3]) * 1000;
        countAnswer(v[0], v[1], line.time > span ? line.time - span : 0, line.time, number(v[2]),
                    false);
        return;
    }
    if (matchForm(words::readerReturns, line.what, &v)) {
        returned(line, CallKind::Reader, v[0], number(v[2]), v[1]);
        return;
    }
    if (matchForm(words::readerReturnsNothing, line.what, &v)) {
        returned(line, CallKind::Reader, v[0], number(v[1]), "");
        return;
    }
    if (!matchForm(words::readerBegins, line.what, &v, true))
        return;
    const std::string name = v[0];
    // Only the capture loop probes and acquires.
    if ((name == "Certis_GetHeating" || name == "Certis_GetFingerprint") &&
        !onCaptureThread(line.thread) && story.captureThreads.size() < maxKept)
        story.captureThreads.push_back(line.thread);
    if (name == "Certis_Abort")
        for (TraceStory::ThreadCalls& thread : story.open)
            for (OpenCall& call : thread.calls)
                if (call.kind == CallKind::Reader && call.name == "Certis_GetFingerprint")
                    call.aborted = true;
    begin(line, CallKind::Reader, name);
}

void StoryReader::state(const TraceLine& line) {
    if (!matchForm(words::transition, line.what, &values))
        return;
    Transition transition{values[0], values[1], line.time};
    ++story.transitions;
    if (story.firstTransitions.size() < maxFirstTransitions)
        story.firstTransitions.push_back(transition);
    if (story.lastTransitions.size() >= maxKept)
        story.lastTransitions.erase(story.lastTransitions.begin());
    story.lastTransitions.push_back(transition);
    if (transition.to.rfind("Stranded", 0) == 0 && transition.from.rfind("Stranded", 0) != 0) {
        story.wasStranded = true;
        story.strandedAt = line.time;
        story.strandedUntil = 0;
    } else if (transition.from.rfind("Stranded", 0) == 0 &&
               transition.to.rfind("Stranded", 0) != 0) {
        story.strandedUntil = line.time;
    }
}

} // namespace readtrace
