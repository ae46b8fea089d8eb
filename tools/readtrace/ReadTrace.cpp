#include "tools/readtrace/ReadTrace.h"

#include "osutil/Console.h"
#include "tools/common/ReportLines.h"
#include "tools/common/Sentences.h"
#include "tools/common/TraceFile.h"
#include "tools/readtrace/Findings.h"
#include "tools/readtrace/TraceStory.h"

#include <stdio.h>

namespace {

using namespace readtrace;

void tell(ReportLines& lines, const Finding& finding) {
    switch (finding.status) {
    case Status::Ok:
        lines.ok(finding.name, finding.text);
        break;
    case Status::Note:
        lines.note(finding.name, finding.text, finding.second);
        break;
    case Status::Open:
        lines.open(finding.name, finding.text, finding.second);
        break;
    case Status::Fail:
        lines.fail(finding.name, finding.text, finding.second);
        break;
    }
    for (const std::string& detail : finding.details)
        lines.detail(detail);
}

// The verdict: the first finding that failed, in the order of cause and
// effect; else the first open one; else that nothing failed.
const Finding* verdictOf(const std::vector<Finding>& findings) {
    for (const Status status : {Status::Fail, Status::Open})
        for (const Finding& finding : findings)
            if (finding.status == status)
                return &finding;
    return nullptr;
}

} // namespace

int runReadTrace(const ReadTraceOptions& options) {
    TraceStory story;
    StoryReader reader(story);
    TraceFileCounts counts;
    std::string why;
    if (!readTraceFile(
            options.file, [&reader](const TraceLine& line) { reader.take(line); }, counts, why)) {
        osutil::writeText(stderr, "certis-capture: cannot read the trace " + options.file + ": " +
                                      why + "\n");
        return traceUnreadableExitCode;
    }
    Reading reading{story, counts, options.file, {}};
    findAll(reading);
    ReportLines lines(options.json, options.quiet);
    for (const Finding& finding : reading.findings)
        tell(lines, finding);

    const Finding* verdict = verdictOf(reading.findings);
    std::string text, second, summary;
    if (verdict != nullptr) {
        text = ReportLines::capped(verdict->text);
        second = ReportLines::capped(verdict->second);
        summary = "verdict: " + verdict->name + ": " + sentence(text) +
                  (verdict->status == Status::Fail ? " Fix: " : " ") + sentence(second);
    } else {
        text = "no fault in the trace";
        if (story.images > 0)
            text += ": " + std::to_string(story.images) +
                    (story.images == 1 ? " image reached" : " images reached") + " the host";
        if (lines.notes() > 0)
            text += std::string(story.images > 0 ? "; " : ", but ") +
                    (lines.notes() == 1 ? "see the note above" : "see the notes above");
        summary = "verdict: " + sentence(text);
    }
    const std::string status = verdict == nullptr                ? "ok"
                               : verdict->status == Status::Fail ? "FAIL"
                                                                 : "open";
    std::string object = "{\"check\": " + jsonString(verdict != nullptr ? verdict->name : "") +
                         ", \"status\": " + jsonString(status) + ", \"text\": " + jsonString(text);
    if (verdict != nullptr)
        object += std::string(verdict->status == Status::Fail ? ", \"fix\": " : ", \"todo\": ") +
                  jsonString(second);
    lines.finish(summary, {}, {{"verdict", object + "}"}});
    return lines.exitCode();
}
