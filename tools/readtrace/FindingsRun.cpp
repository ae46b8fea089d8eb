// The findings of the run itself: the trace and its file, the registration,
// the reader library's load and the reader.
#include "tools/readtrace/Findings.h"

#include "library/CertisApi.h"
#include "tools/readtrace/AnswerWords.h"
#include "tools/readtrace/TraceTime.h"
#include "trace/TraceWords.h"

#include <stdlib.h>

namespace readtrace {

Finding& Reading::add(const std::string& name, Status status, const std::string& text,
                      const std::string& second) {
    Finding finding;
    finding.name = name;
    finding.status = status;
    finding.text = text;
    finding.second = second;
    // What to do or to know follows the text as a sentence of its own.
    if ((status == Status::Note || status == Status::Open) && !second.empty() && second[0] >= 'a' &&
        second[0] <= 'z')
        finding.second[0] = static_cast<char>(second[0] - 'a' + 'A');
    findings.push_back(finding);
    return findings.back();
}

bool Reading::isCaptureThread(unsigned long thread) const {
    for (unsigned long capture : story.captureThreads)
        if (capture == thread)
            return true;
    return false;
}

std::string Reading::threadName(unsigned long thread) const {
    return std::string(isCaptureThread(thread) ? "the plugin's capture thread" : "a host thread") +
           " (thread " + std::to_string(thread) + ")";
}

std::string Reading::at(uint64_t us) const {
    return moment(story.startedUtc, us);
}

void findAll(Reading& reading) {
    if (!findTrace(reading))
        return;
    findRegistration(reading);
    findLoad(reading);
    findReader(reading);
    findHostCalls(reading);
    findUnderWay(reading);
    findCallbacks(reading);
    findImages(reading);
    findStates(reading);
}

namespace {

std::string plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

const char* const traceAgain =
    "set CERTIS_TRACE to the full path of a local file in the host's environment before the "
    "host starts, start the host, and have it initialize the plugin, which opens the trace "
    "then (see docs/tracing.md)";

} // namespace

bool findTrace(Reading& reading) {
    const TraceStory& story = reading.story;
    const TraceFileCounts& counts = reading.counts;
    if (!story.begun && story.lines == 0) {
        if (counts.bytes == 0)
            reading.add("trace", Status::Fail,
                        reading.file +
                            " is empty: the plugin never wrote to it, so it never opened it: the "
                            "host did not initialize the plugin, or CERTIS_TRACE was not in the "
                            "host's environment, or named another file",
                        traceAgain);
        else
            reading.add("trace", Status::Fail,
                        "none of the " + plural(counts.foreign, "line", "lines") + " of " +
                            reading.file + " is a line of the plugin's trace",
                        traceAgain);
        return false;
    }
    Finding& trace = reading.add("trace", Status::Ok, "");
    if (story.begun && !story.version.empty()) {
        trace.text = "CertisPlugin " + story.version + ", build " + story.build + ", for " +
                     story.system + " " + story.machine + ", in process " + story.process +
                     ", from " + story.startedUtc + ", written to " +
                     (story.toDebugger ? std::string("the debugger's output") : story.output);
    } else if (story.begun) {
        trace.text = "a trace of the plugin whose first line is cut short or of another version";
    } else {
        trace.status = Status::Note;
        trace.text = "its first lines are missing: the file begins with the lines of a run whose "
                     "start is not in it (cut, or copied in part), so its build, its program and "
                     "its plugin are not known";
        trace.second = "trace again into a new file, to have them: " + std::string(traceAgain);
    }
    if (!story.program.empty())
        trace.details.push_back("the host's program: " + story.program);
    if (!story.plugin.empty())
        trace.details.push_back("the plugin's file: " + story.plugin);
    if (story.runsBefore > 0)
        trace.details.push_back("the file holds " + std::to_string(story.runsBefore + 1) +
                                " runs, appended one after another: this reads the last one, "
                                "and passes over " +
                                (story.runsBefore == 1
                                     ? std::string("the one")
                                     : "the " + plural(story.runsBefore, "run", "runs")) +
                                " before it");
    if (story.end == TraceStory::End::Unloaded)
        trace.details.push_back("it ends at " + traceSeconds(story.lastAt) + ": " + story.endWhy);
    else if (story.end == TraceStory::End::None)
        trace.details.push_back(
            "it ends at " + traceSeconds(story.lastAt) +
            " without the plugin's last line: the host's process was still running when the "
            "file was read, or it ended without unloading the plugin (it crashed, or was ended "
            "from outside)");
    if (counts.foreign > 0)
        trace.details.push_back(plural(counts.foreign, "line is", "lines are") +
                                " not the plugin's, and passed over");
    if (counts.lastCut)
        trace.details.push_back("its last line is cut short: the file was read while it was "
                                "being written, or copied so");
    if (!story.instead.empty() && trace.status == Status::Ok) {
        trace.status = Status::Note;
        trace.text += " instead of " + story.instead +
                      ", which another copy of the plugin or another process was writing";
        trace.second = "read " + story.instead +
                       " too, the first writer's: two copies of the plugin in one host process "
                       "both register (certis-capture --check --plugins DIR finds a second copy)";
    }
    // Cut at its limit: the rest of the run is not known, whatever it shows
    // (added last: `trace` refers into the list).
    if (story.end == TraceStory::End::Limit)
        reading.add("trace end", Status::Open,
                    "the trace ends at its size limit of " + story.endWhy + " bytes, at " +
                        reading.at(story.lastAt) +
                        ": what the host and the plugin did after that is not known",
                    "delete the file, or name another, and trace again from the host's start to "
                    "the fault");
    return true;
}

void findRegistration(Reading& reading) {
    const TraceStory& story = reading.story;
    if (story.registered == nullptr)
        return;
    const std::string text = filled(story.registered->text, story.registrationValues);
    if (story.registered->failed)
        reading.add("registration", Status::Fail, text,
                    filled(story.registered->fix, story.registrationValues, story.program));
    else
        reading.add("registration", Status::Ok, text);
}

void findLoad(Reading& reading) {
    const TraceStory& story = reading.story;
    const Load& load = story.load;
    const bool cut = story.end == TraceStory::End::Limit;
    if (!load.begun) {
        reading.add("reader load", Status::Note,
                    "the trace shows no load of the reader library: it came before the trace "
                    "opened (an initialize during the registration, traced from the capture "
                    "thread's first pass), or no initialize got that far",
                    "see the host's calls below");
        return;
    }
    Finding* finding = nullptr;
    if (!load.ended) {
        finding = &reading.add(
            "reader load", cut ? Status::Open : Status::Fail,
            "the load of " + load.requested + " began at " + reading.at(load.at) + " on " +
                reading.threadName(load.thread) +
                (cut ? " and was under way when the trace reached its size limit"
                     : " and has not returned: the reader library's own start-up (its "
                       "DllMain) holds the host's call of initialize"),
            cut ? "delete the file, or name another, and trace again"
                : "the reader library hangs as it loads: reinstall the reader's own software, "
                  "and see that its device and its service are there");
    } else if (!load.loaded) {
        finding = &reading.add(
            "reader load", Status::Fail,
            "the reader library could not be loaded: " + failureText(load) +
                (load.places.empty() ? "" : " (each place it looked is listed under reader load)"),
            failureFix(load, story.program));
    } else {
        const std::string version =
            load.version.empty() ? std::string("no version") : "version " + load.version;
        if (load.lacks.empty()) {
            finding = &reading.add("reader load", Status::Ok,
                                   "loaded " + load.path + " (" + version +
                                       "), which exports all four functions");
        } else {
            std::string lacks, means;
            for (const std::string& function : load.lacks) {
                lacks += (lacks.empty() ? "" : ", ") + function;
                means += (means.empty() ? "" : "; ") + lackingWords(function);
            }
            finding = &reading.add(
                "reader load", Status::Fail,
                "loaded " + load.path + " (" + version + "), which lacks " + lacks + ": " + means,
                "it is not the reader vendor's CertisExports.dll, or one of another version: "
                "install the reader's own software, and see that its CertisExports.dll is the "
                "one the plugin's search meets first (certis-capture --check --host " +
                    (story.program.empty() ? std::string("PROGRAM") : "\"" + story.program + "\"") +
                    " lists the copies it meets)");
        }
    }
    // The search, place by place, in its order.
    for (size_t i = 0; i < load.places.size(); ++i)
        finding->details.push_back(std::to_string(i + 1) + ". " + load.places[i]);
    if (story.loads > 1)
        finding->details.push_back("the reader library was loaded " + std::to_string(story.loads) +
                                   " times in this run; this is the last");
    if (story.firstFailed.ended && load.loaded)
        finding->details.push_back("an earlier load, at " + reading.at(story.firstFailed.at) +
                                   ", failed: " + failureText(story.firstFailed));
}

void findReader(Reading& reading) {
    const TraceStory& story = reading.story;
    uint64_t present = 0, absent = 0, first = 0, last = 0;
    std::string presentCodes, absentCodes;
    for (const Answers& answers : story.readerAnswers) {
        if (answers.function != CERTIS_GET_HEATING_NAME)
            continue;
        const long code = strtol(answers.code.c_str(), nullptr, 16);
        if (certisIsPresent(static_cast<int32_t>(code))) {
            present += answers.count;
            presentCodes +=
                (presentCodes.empty() ? "" : ", ") + answers.code + " " + times(answers.count);
            continue;
        }
        if (absent == 0 || answers.first < first)
            first = answers.first;
        last = answers.last > last ? answers.last : last;
        absent += answers.count;
        absentCodes +=
            (absentCodes.empty() ? "" : ", ") + answers.code + " " + times(answers.count);
    }
    if (present == 0 && absent == 0)
        return; // no probe answered: the load or the calls tell why
    if (present == 0) {
        reading.add("reader", Status::Fail,
                    "no reader was there: every presence probe (Certis_GetHeating) answered " +
                        absentCodes + ", from " + traceSeconds(first) + " to " +
                        traceSeconds(last) + ", and 0xF000 or 0xF007 means a reader",
                    "plug the reader in; if it is, see that the reader's own software sees it "
                    "(its driver, its cable)");
        return;
    }
    std::string text =
        "a reader was there: the presence probe (Certis_GetHeating) answered " + presentCodes;
    if (absent > 0)
        text += ", and no reader " + absentCodes;
    if (story.plugged > 0)
        text += "; the host was told it came (event 21)" +
                (story.plugged > 1 ? " " + times(story.plugged) : "");
    if (story.lastPlugEvent == 20) {
        reading.add("reader", Status::Note,
                    text + "; it went (event 20) at " + reading.at(story.lastPlugAt) +
                        " and did not come back in the trace",
                    "plug it in again, and see that its cable holds");
        return;
    }
    reading.add("reader", Status::Ok, text);
}

} // namespace readtrace
