// The findings of the capture: the images that reached the host, the
// acquisitions' answers, and the states the plugin went through.
#include "tools/readtrace/Findings.h"

#include "library/CertisApi.h"
#include "tools/readtrace/AnswerWords.h"
#include "tools/readtrace/TraceTime.h"

#include <stdlib.h>

namespace readtrace {

namespace {

bool isSuccess(const std::string& code) {
    return strtol(code.c_str(), nullptr, 16) == CERTIS_OK;
}

// The capture thread's acquisition under way at the end, if there is one.
const OpenCall* waitingAcquisition(const Reading& reading) {
    for (const TraceStory::ThreadCalls& thread : reading.story.open)
        if (!thread.calls.empty() && reading.isCaptureThread(thread.thread) &&
            thread.calls.back().kind == CallKind::Reader &&
            thread.calls.back().name == CERTIS_GET_FINGERPRINT_NAME)
            return &thread.calls.back();
    return nullptr;
}

} // namespace

void findImages(Reading& reading) {
    const TraceStory& story = reading.story;
    // The load tells why none came where it failed, or the library lacks
    // what an image needs.
    const Load& load = story.load;
    for (const std::string& lacking : load.lacks)
        if (lacking == CERTIS_GET_FINGERPRINT_NAME || lacking == CERTIS_GET_HEATING_NAME)
            return;
    if (load.begun && !load.loaded)
        return;
    uint64_t acquired = 0, failed = 0, discarded = 0;
    const Answers* worst = nullptr;
    std::vector<std::string> details;
    for (const Answers& answers : story.readerAnswers) {
        if (answers.function != CERTIS_GET_FINGERPRINT_NAME)
            continue;
        if (isSuccess(answers.code)) {
            acquired += answers.count;
            discarded += answers.stopped;
            details.push_back(
                "Certis_GetFingerprint answered " + answers.code + " " + times(answers.count) +
                (answers.count == 1 ? ": an image" : ": an image each time") +
                (answers.stopped > 0 ? ", " + std::to_string(answers.stopped) +
                                           " of them after their capture was stopped, and "
                                           "discarded"
                                     : ""));
            continue;
        }
        if (answers.stopped > 0)
            details.push_back("Certis_GetFingerprint answered " + answers.code + " " +
                              times(answers.stopped) + ": ended by a stop's abort");
        const uint64_t own = answers.count - answers.stopped;
        if (own == 0)
            continue;
        failed += own;
        if (worst == nullptr || own > worst->count - worst->stopped)
            worst = &answers;
        details.push_back("Certis_GetFingerprint answered " + answers.code + " " + times(own) +
                          ", from " + traceSeconds(answers.first) + " to " +
                          traceSeconds(answers.last) + ": failed");
    }
    Finding* finding = nullptr;
    const OpenCall* waiting = waitingAcquisition(reading);
    if (story.images > 0) {
        finding =
            &reading.add("images", Status::Ok,
                         std::to_string(story.images) + (story.images == 1 ? " image" : " images") +
                             " reached the host" +
                             (story.images == 1 ? ", at " + reading.at(story.firstImageAt)
                                                : ", from " + traceSeconds(story.firstImageAt) +
                                                      " to " + traceSeconds(story.lastImageAt)));
    } else if (failed > 0 && acquired == 0) {
        const uint64_t own = worst->count - worst->stopped;
        finding = &reading.add(
            "images", Status::Fail,
            "no image reached the host: the reader failed every acquisition: " + worst->code +
                ", " + times(own) + " in " +
                duration(worst->last > worst->first ? worst->last - worst->first : 0) +
                (failed > own ? " (and other codes, " + times(failed - own) + ")" : ""),
            "the reader library answers " + worst->code +
                " to Certis_GetFingerprint: see the reader in its own software (its sensor, its "
                "driver), and clean the sensor; the plugin tries again 50 ms after each failure");
    } else if (acquired > 0) {
        // Why none reached it: each came too late, or it took none.
        std::string why = "each came after its capture was stopped, and the plugin discards "
                          "such an image",
                    todo = "stop a capture only once its image has come";
        if (discarded < acquired && story.imageCallbackNull) {
            why = "the host passed no image callback (null) to startCapture";
            todo = "pass an image callback to startCapture";
        } else if (discarded < acquired) {
            why = "the trace shows no image callback for them";
            todo = "trace again: an image the reader brings to a capture under way reaches the "
                   "host's image callback";
        }
        finding = &reading.add("images", Status::Note,
                               "no image reached the host, though the reader brought " +
                                   std::to_string(acquired) + ": " + why,
                               todo);
    } else if (story.capturesStarted == 0) {
        reading.add("images", Status::Note,
                    "no image: the host started no capture (no startCapture answered 0)",
                    "call startCapture once initialize has answered 0 and the reader is there");
        return;
    } else if (waiting != nullptr && !waiting->stopAsked) {
        reading.add("images", Status::Note,
                    "no image yet: the capture thread waits in Certis_GetFingerprint for a "
                    "finger, since " +
                        reading.at(waiting->began),
                    "place a finger on the reader");
        return;
    } else if (waiting != nullptr) {
        reading.add("images", Status::Note,
                    "no image: the capture was stopped while its acquisition waited (see under "
                    "way)",
                    "place a finger once startCapture has answered, before the capture stops");
        return;
    } else {
        reading.add("images", Status::Note,
                    "no image: a capture was started, but no acquisition was made (the reader "
                    "was not there: see reader above)",
                    "plug the reader in, and capture again");
        return;
    }
    for (const std::string& detail : details)
        finding->details.push_back(detail);
}

void findStates(Reading& reading) {
    const TraceStory& story = reading.story;
    if (story.transitions == 0)
        return;
    // The first ones and the last ones, each once, with how many are left
    // out between them.
    std::string path = story.firstTransitions.front().from;
    const size_t lastCount = story.lastTransitions.size();
    const uint64_t beforeLast = story.transitions - lastCount;
    for (size_t i = 0; i < story.firstTransitions.size() && i < beforeLast; ++i)
        path += " -> " + story.firstTransitions[i].to;
    if (beforeLast > story.firstTransitions.size())
        path += " -> ... (" + std::to_string(beforeLast - story.firstTransitions.size()) +
                " more) ... -> " + story.lastTransitions.front().from;
    for (const Transition& transition : story.lastTransitions)
        path += " -> " + transition.to;
    const std::string last = story.lastTransitions.back().to;
    const std::string now = "at the trace's last line it is " + last + ": " + stateWords(last);
    Finding* finding = nullptr;
    if (last.rfind("Stranded", 0) == 0)
        finding = &reading.add(
            "states", Status::Fail,
            path + "; it is Stranded since " + reading.at(story.strandedAt) + ": " +
                stateWords(last),
            "the reader holds the capture thread (see under way): update or reinstall the "
            "reader's own software; once the reader lets go, initialize works again");
    else if (story.wasStranded)
        finding = &reading.add(
            "states", Status::Note,
            path + "; it was Stranded from " + traceSeconds(story.strandedAt) + " to " +
                traceSeconds(story.strandedUntil) + ": " + stateWords("Stranded") +
                "; the reader let go " +
                duration(story.strandedUntil > story.strandedAt
                             ? story.strandedUntil - story.strandedAt
                             : 0) +
                " later",
            "the reader library held a call for longer than finalize waits: see it in its own "
            "software");
    else
        finding = &reading.add("states", Status::Ok, path);
    if (finding->status == Status::Ok)
        finding->details.push_back(now);
    // The states that only a fault, a callback or the loader's lock bring.
    std::vector<std::string> seen;
    for (const std::vector<Transition>* list : {&story.firstTransitions, &story.lastTransitions})
        for (const Transition& transition : *list) {
            const std::string& state = transition.to;
            const bool rare = state.find("ToDestroy") != std::string::npos || state == "Ending";
            bool known = state == last;
            for (const std::string& s : seen)
                known = known || s == state;
            if (rare && !known) {
                seen.push_back(state);
                finding->details.push_back(state + ": " + stateWords(state));
            }
        }
}

} // namespace readtrace
