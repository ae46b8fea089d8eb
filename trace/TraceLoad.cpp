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

// Whether `form` takes only texts, at most `most` of them: the lines below
// pass the same texts to each of their forms, which reads those it names.
constexpr bool takesTexts(const char* form, int most) {
    int count = 0;
    for (const char* c = form; *c != '\0'; ++c)
        if (*c == '%' && (++count > most || (c[1] != 's' && c[1] != 'f' && c[1] != 'q')))
            return false;
    return true;
}

// Whether every form of `list` takes only texts, at most `most`.
template <size_t size> constexpr bool allTakeTexts(const char (&list)[size], int most) {
    for (size_t i = 0; i < words::countOf(list); ++i)
        if (!takesTexts(words::nth(list, i), most))
            return false;
    return true;
}
// A search's line after its place, for each Finding (the path, the detail).
static_assert(allTakeTexts(words::searchFindings, 2) &&
                  words::countOf(words::searchFindings) ==
                      static_cast<size_t>(platform::Finding::LoaderFailed) + 1,
              "a form for each finding");
// A failure's line after its head, for each LoadFailure, and one for a
// library needed unnamed (the file, the detail, this process's machine).
const size_t unnamedLibrary = static_cast<size_t>(platform::LoadFailure::Other) + 1;
static_assert(allTakeTexts(words::loadFailures, 3) &&
                  words::countOf(words::loadFailures) == unnamedLibrary + 1,
              "a form for each failure");
static_assert(words::countOf(words::searchPlaceList) ==
                  static_cast<size_t>(platform::SearchPlace::SkippedPathEntry) + 1,
              "a name for each place");

} // namespace

LoadTrace::LoadTrace(const char* asked)
    : watching{&LoadTrace::searched, &LoadTrace::failed, this},
      requested(asked != nullptr ? asked : ""), began(line<words::loadBegins>(requested)),
      failureTold(false) {}

void LoadTrace::searched(void*, platform::SearchPlace place, platform::Finding finding,
                         const char* path, const char* detail) {
    Line out(platform::monotonicMicroseconds());
    append<words::searchHead>(out, words::nth(words::searchPlaceList, static_cast<size_t>(place)));
    appendValues(out, words::nth(words::searchFindings, static_cast<size_t>(finding)),
                 path != nullptr ? path : "", detail != nullptr ? detail : "");
    out.send();
}

void LoadTrace::failed(void* context, platform::LoadFailure why, const char* file,
                       const char* detail) {
    LoadTrace& load = *static_cast<LoadTrace*>(context);
    load.failureTold = true;
    const size_t form = why == platform::LoadFailure::NeedsLibrary && detail == nullptr
                            ? unnamedLibrary
                            : static_cast<size_t>(why);
    load.fails(form, file, detail != nullptr ? detail : "");
}

void LoadTrace::fails(size_t form, const char* file, const char* detail) {
    Line out(platform::monotonicMicroseconds());
    append<words::loadFailedHead>(out);
    appendValues(out, words::nth(words::loadFailures, form), file, detail,
                 static_cast<const char*>(ownMachine));
    append<words::loadTook>(out, began);
    out.send();
}

void LoadTrace::returns(bool loaded, platform::ModuleHandle module, const char* const* functions,
                        size_t count) {
    if (!loaded && failureTold)
        return;
    if (!loaded) {
        // No load was made: the library's object had one under way or no
        // name to load.
        fails(static_cast<size_t>(platform::LoadFailure::Other), requested, "no load made");
        return;
    }
    Line out(platform::monotonicMicroseconds());
    char path[CAP_TRACE_LINE_BYTES];
    append<words::loadReturned>(
        out, platform::modulePath(module, path, sizeof path) ? path : words::unknownPath);
    uint16_t version[4];
    if (platform::moduleFileVersion(module, version))
        append<words::loadVersion>(out, version[0], version[1], version[2], version[3]);
    else
        append<words::loadNoVersion>(out);
    // What the binding will find; a missing one is never called.
    bool allThere = true;
    for (size_t i = 0; i < count; ++i) {
        if (platform::resolveSymbol(module, functions[i]) == nullptr) {
            static_assert(detail::directiveAt(words::loadLacks, 0) == 's' &&
                              detail::directiveAt(words::loadLacksMore, 0) == 's',
                          "the name, and nothing else");
            appendValues(out, allThere ? words::loadLacks : words::loadLacksMore, functions[i]);
            allThere = false;
        }
    }
    if (allThere)
        append<words::loadAllExports>(out);
    append<words::loadTook>(out, began);
    out.send();
}

} // namespace trace
