// The lines of a library's load (TraceLoad.h).
#include "trace/TraceLoad.h"

#include "platform/Time.h"
#include "trace/Trace.h"

namespace trace {

namespace {

#if defined(__x86_64__)
const char ownMachine[] = "x64";
#elif defined(__i386__)
const char ownMachine[] = "x86";
#elif defined(__aarch64__)
const char ownMachine[] = "arm64";
#else
const char ownMachine[] = "this machine";
#endif

} // namespace

LoadTrace::LoadTrace(const char* asked)
    : watching{&LoadTrace::searched, &LoadTrace::failed, this},
      requested(asked != nullptr ? asked : ""), began(line<words::loadBegins>(requested)),
      failureTold(false) {}

void LoadTrace::searched(void*, platform::SearchPlace place, platform::Finding finding,
                         const char* path, const char* detail) {
    using platform::Finding;
    const char* where = words::searchPlaces[static_cast<size_t>(place)];
    const char* file = path != nullptr ? path : "";
    switch (finding) {
    case Finding::Nothing:
        line<words::searchNothing>(where, file);
        break;
    case Finding::Found:
        line<words::searchFound>(where, file);
        break;
    case Finding::OtherArchitecture:
        line<words::searchOtherArchitecture>(where, file);
        break;
    case Finding::Skipped:
        line<words::searchSkipped>(where, file);
        break;
    case Finding::NoFolder:
        line<words::searchNone>(where);
        break;
    case Finding::NotSearched:
        line<words::searchNotSearched>(where);
        break;
    case Finding::LoaderFailed:
        line<words::searchLoaderFailed>(where, file, detail != nullptr ? detail : "");
        break;
    }
}

void LoadTrace::failed(void* context, platform::LoadFailure why, const char* file,
                       const char* detail) {
    using platform::LoadFailure;
    LoadTrace& load = *static_cast<LoadTrace*>(context);
    load.failureTold = true;
    Line out(platform::monotonicMicroseconds());
    if (why == LoadFailure::NotFound)
        append<words::loadFailedNotFound>(out, file);
    else if (why == LoadFailure::OtherArchitecture)
        append<words::loadFailedArchitecture>(out, file, detail,
                                              static_cast<const char*>(ownMachine));
    else if (why == LoadFailure::NeedsLibrary && detail != nullptr)
        append<words::loadFailedNeeds>(out, file, detail);
    else if (why == LoadFailure::NeedsLibrary)
        append<words::loadFailedNeedsUnnamed>(out, file);
    else
        append<words::loadFailed>(out, file, detail != nullptr ? detail : "");
    append<words::loadTook>(out, load.began);
    out.send();
}

void LoadTrace::returns(bool loaded, platform::ModuleHandle module, const char* const* functions,
                        size_t count) {
    if (!loaded && failureTold)
        return;
    if (!loaded) {
        // The reason first, before any other call can change it.
        char reason[256];
        platform::lastLoadFailure(reason, sizeof reason);
        Line out(platform::monotonicMicroseconds());
        append<words::loadFailed>(out, requested, static_cast<const char*>(reason));
        append<words::loadTook>(out, began);
        out.send();
        return;
    }
    Line out(platform::monotonicMicroseconds());
    char path[CAP_TRACE_LINE_BYTES];
    append<words::loadReturned>(
        out, platform::modulePath(module, path, sizeof path) ? path : "(at an unknown path)");
    uint16_t version[4];
    if (platform::moduleFileVersion(module, version))
        append<words::loadVersion>(out, version[0], version[1], version[2], version[3]);
    else
        append<words::loadNoVersion>(out);
    // What the binding will find; a missing one is never called.
    bool allThere = true;
    for (size_t i = 0; i < count; ++i) {
        if (platform::resolveSymbol(module, functions[i]) == nullptr) {
            if (allThere)
                append<words::loadLacks>(out, functions[i]);
            else
                append<words::loadLacksMore>(out, functions[i]);
            allThere = false;
        }
    }
    if (allThere)
        append<words::loadAllExports>(out);
    append<words::loadTook>(out, began);
    out.send();
}

} // namespace trace
