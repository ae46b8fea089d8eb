// The findings of the calls: the host's calls that failed, the calls still
// under way at the end of the trace, and the host's callbacks.
#include "tools/readtrace/Findings.h"

#include "plugin/Constants.h"
#include "tools/readtrace/AnswerWords.h"
#include "tools/readtrace/TraceTime.h"

namespace readtrace {

namespace {

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size())
        text.replace(at, name.size(), value);
    return text;
}

std::string callWords(const OpenCall& call) {
    switch (call.kind) {
    case CallKind::Slot:
        return "the host's call of " + call.name;
    case CallKind::Callback:
        return "the host's " + call.name + " callback";
    case CallKind::Reader:
        break;
    }
    return call.name == "load" || call.name == "unload"
               ? "the reader library's " + call.name
               : call.name + " (" + functionWords(call.name) + ")";
}

const char* const callbackRule =
    "a callback should copy what it needs and return at once; if it waits for a lock, do not "
    "hold that lock across finalize, slot 0 or any call that waits for the capture thread (see "
    "Guarantees in docs/host-interface.md)";

std::string readerHangs(const std::string& function) {
    return "the reader library or its driver hangs in " + function +
           ": unplug the reader and plug it in again, and reinstall the reader's own software; "
           "finalize gives up on it after " +
           std::to_string(CAP_STUCK_READER_MS / 1000) +
           " s and answers, but the library cannot be used until it lets go";
}

const char* const traceAgain = "delete the file, or name another, and trace again";

// Whether `call` holds its thread past what it may take: an acquisition
// waits for a finger as long as it must, but not a second past a stop that
// aborted it; a callback should return at once; any other call within a
// second. A finalize that gave up on the reader (Stranded) after it began
// holds it for sure.
bool isHeld(const OpenCall& call, const TraceStory& story) {
    const uint64_t end = story.lastAt;
    if (call.kind == CallKind::Reader && call.name == "Certis_GetFingerprint")
        return call.stopAsked && (end - call.stopAskedAt >= heldUpUs ||
                                  (story.wasStranded && story.strandedAt >= call.began));
    return end - call.began >= (call.kind == CallKind::Callback ? longCallbackUs : heldUpUs);
}

// One thread's calls under way, told by the innermost; `capture` is the
// capture thread's innermost call, which a host's call may wait for.
void tellThread(Reading& reading, const std::vector<OpenCall>& calls, const OpenCall* capture) {
    const TraceStory& story = reading.story;
    const OpenCall& call = calls.back();
    const uint64_t held = story.lastAt - call.began;
    const bool cut = story.end == TraceStory::End::Limit;
    const Status stuck = cut ? Status::Open : Status::Fail;
    std::string inside;
    for (size_t i = calls.size() - 1; i-- > 0;)
        inside += ", inside " + callWords(calls[i]);
    const std::string since = " since " + reading.at(call.began) + ", " + duration(held) +
                              " before the trace's last line";
    const std::string where = " on " + reading.threadName(call.thread) + inside;
    const std::string known =
        cut ? "; the trace reached its size limit then, and what followed is not known" : "";
    const bool acquisition = call.kind == CallKind::Reader && call.name == "Certis_GetFingerprint";
    const bool waitsForLoop =
        call.kind == CallKind::Slot && (call.name == "finalize" || call.name == "destroy");
    // What a finalize or slot 0 waits for: the capture thread, and what
    // holds it.
    std::string waitsFor;
    if (waitsForLoop && capture != nullptr)
        waitsFor = ": it waits for the capture thread, which is in " + callWords(*capture);
    if (acquisition && call.stopAsked && !isHeld(call, story)) {
        // Too soon after the stop to tell a reader that ignores its abort.
        reading.add("under way", Status::Open,
                    "Certis_GetFingerprint (an acquisition) had not returned at the trace's last "
                    "line, " +
                        duration(story.lastAt - call.stopAskedAt) + " after " + call.stopBy +
                        (call.aborted ? " aborted it" : " asked to end it") + ", on " +
                        reading.threadName(call.thread) +
                        ": too soon to tell whether the reader ignores the abort" + known,
                    "trace again and let the host run a few seconds after it stops the capture: "
                    "a reader that honours the abort returns within milliseconds, and finalize "
                    "gives up on one that does not after " +
                        std::to_string(CAP_STUCK_READER_MS / 1000) + " s (the state Stranded)");
        return;
    }
    if (acquisition && !isHeld(call, story)) {
        reading.add("under way", Status::Ok,
                    "the plugin's capture thread waits in Certis_GetFingerprint for a finger" +
                        since + ": an acquisition of a capture under way");
        return;
    }
    const bool loopHeld = waitsForLoop && capture != nullptr && isHeld(*capture, story);
    if (!isHeld(call, story) && !loopHeld) {
        reading.add("under way", Status::Ok,
                    callWords(call) + " was under way" + where + since + waitsFor +
                        (cut ? known : std::string(": in progress")));
        return;
    }
    if (acquisition) {
        reading.add("under way", stuck,
                    "the reader ignores the abort: Certis_GetFingerprint (an acquisition) has "
                    "held " +
                        reading.threadName(call.thread) + " since " + reading.at(call.began) +
                        ", and has not returned in the " +
                        duration(story.lastAt - call.stopAskedAt) +
                        " to the trace's last line since " + call.stopBy +
                        (call.aborted ? " aborted it" : " asked to end it") + ", at " +
                        reading.at(call.stopAskedAt) + known,
                    cut ? traceAgain
                        : "the reader library does not honour Certis_Abort: update or reinstall "
                          "the reader's own software; until it lets go, initialize answers -1, "
                          "and once it does the plugin closes the library itself");
    } else if (call.kind == CallKind::Callback) {
        reading.add("under way", stuck,
                    callWords(call) + " has held " + reading.threadName(call.thread) + since +
                        ": no image is delivered and no reader is probed until it returns" + known,
                    cut ? traceAgain : callbackRule);
    } else if (call.kind == CallKind::Reader) {
        reading.add("under way", stuck,
                    "the reader library has not returned from " + callWords(call) + where + since +
                        known,
                    cut ? traceAgain : readerHangs(call.name));
    } else if (loopHeld && capture->kind == CallKind::Callback) {
        reading.add("under way", stuck,
                    callWords(call) + where + " has not returned" + since + waitsFor +
                        ": if that callback waits for something this thread holds, neither ever "
                        "returns" +
                        known,
                    cut ? traceAgain
                        : "don't hold a lock across finalize or slot 0 that your callbacks take, "
                          "and let the callback return (see Guarantees in docs/host-interface.md)");
    } else if (loopHeld) {
        reading.add("under way", stuck,
                    callWords(call) + where + " has not returned" + since + waitsFor +
                        ", which holds it; finalize gives up on it after " +
                        std::to_string(CAP_STUCK_READER_MS / 1000) + " s" + known,
                    cut ? traceAgain : readerHangs(capture->name));
    } else {
        reading.add(
            "under way", stuck,
            callWords(call) + where + " has not returned" + since + waitsFor + known,
            cut ? traceAgain
                : "the plugin's slots answer within milliseconds (finalize and slot 0 once the "
                  "capture thread has ended): see what else the host's thread waits for");
    }
}

} // namespace

void findHostCalls(Reading& reading) {
    const TraceStory& story = reading.story;
    for (const Answer& answer : story.answers) {
        const AnswerWord* word = &answerWord(answer.slot, answer.answer);
        if (answer.slot == "initialize" && answer.answer == "-1" &&
            answer.stateThen.rfind("Stranded", 0) == 0)
            word = &strandedInitialize;
        const std::string id = answer.id == "null" || answer.id.empty() ? std::string("null")
                                                                        : "\"" + answer.id + "\"";
        std::string text = "answered " + answer.answer + " at " + reading.at(answer.first) +
                           " on " + reading.threadName(answer.thread) +
                           (answer.fromCallback ? ", from inside a callback" : "") + ": " +
                           replaced(replaced(word->text, "{slot}", answer.slot), "{id}", id);
        if (answer.count > 1)
            text += " (" + std::to_string(answer.count) + " times, the last at " +
                    traceSeconds(answer.last) + ")";
        reading.add(answer.slot, word->failed ? Status::Fail : Status::Note, text,
                    replaced(word->fix, "{slot}", answer.slot));
    }
    if (story.answersLeftOut > 0 && !reading.findings.empty())
        reading.findings.back().details.push_back(std::to_string(story.answersLeftOut) +
                                                  " more answers of other slots and codes");
    if (!story.answers.empty())
        return;
    std::string calls;
    for (const auto& [slot, count] : story.calls)
        calls += (calls.empty() ? "" : ", ") + slot + " " + std::to_string(count);
    reading.add("host calls", Status::Ok,
                calls.empty() ? std::string("the host made no call of the plugin in this run")
                              : "no call of the host's failed: " + calls);
}

void findUnderWay(Reading& reading) {
    const TraceStory& story = reading.story;
    const OpenCall* capture = nullptr;
    for (const TraceStory::ThreadCalls& thread : story.open)
        if (!thread.calls.empty() && reading.isCaptureThread(thread.thread))
            capture = &thread.calls.back();
    const size_t before = reading.findings.size();
    // The capture thread first: a host's call may wait for it.
    for (const bool captureThreads : {true, false})
        for (const TraceStory::ThreadCalls& thread : story.open)
            if (!thread.calls.empty() && reading.isCaptureThread(thread.thread) == captureThreads)
                tellThread(reading, thread.calls, capture);
    if (reading.findings.size() == before)
        reading.add("under way", Status::Ok, "no call was under way at the end of the trace");
}

void findCallbacks(Reading& reading) {
    const TraceStory& story = reading.story;
    if (story.callbacks.empty())
        return;
    const Callbacks* longest = &story.callbacks.front();
    uint64_t over = 0;
    std::string counts;
    for (const Callbacks& callbacks : story.callbacks) {
        if (callbacks.longestUs > longest->longestUs)
            longest = &callbacks;
        over += callbacks.overLimit;
        counts +=
            (counts.empty() ? "" : ", ") + callbacks.name + " " + std::to_string(callbacks.count);
    }
    if (over == 0) {
        reading.add("callbacks", Status::Ok,
                    "every callback returned within " + duration(longest->longestUs) + ": " +
                        counts);
        return;
    }
    reading.add("callbacks", Status::Note,
                "the host's " + longest->name + " callback held the plugin's capture thread for " +
                    duration(longest->longestUs) + " at " + reading.at(longest->longestAt) + " (" +
                    std::to_string(over) + " of the callbacks took " + duration(longCallbackUs) +
                    " or more): while a callback runs, no image is delivered and no reader is "
                    "seen to come or go",
                "a callback should copy what it needs and return; encode, save or show the image "
                "on a thread of the host's own");
}

} // namespace readtrace
