// The words of every kind of trace line, in one place: the plugin writes its
// lines from these forms (Trace.h), and the tools read them back with the
// same forms (certis-capture --trace and --read-trace).
//
// Every line is "<microseconds> <thread> <what>", the microseconds counted
// from the initialize that opened the trace and the thread's number as the
// system shows it. <what> is one of the forms below, in which
//   %s is a word or text of the plugin's own,
//   %q a string the host passed, between quotes and escaped,
//   %f a path, between quotes,
//   %d a signed number, %u an unsigned one,
//   %x a number in hex (0x1), %c a reader's code (0xF000),
//   %a an address (0x6818a040, or null),
//   %t the microseconds a call took, %m milliseconds.
// A call across a boundary has a "begins" line and, on the same thread, a
// "returns" line: a begins line without its returns line is a call still
// under way.
#ifndef CERTIS_TRACE_TRACEWORDS_H
#define CERTIS_TRACE_TRACEWORDS_H

#include <stddef.h>

// The variable that turns the trace on: a file to append to, or the value
// below (in any case), for the debugger's output.
#define CAP_TRACE_VARIABLE "CERTIS_TRACE"
#define CAP_TRACE_TO_DEBUGGER "debugger"

namespace trace {
namespace words {

// A list of words or forms in one string, each ended by its NUL
// ("one\0two"), read by its place in it: a table of pointers would need a
// relocation for each on 32-bit Windows. The `index`th of `list`.
constexpr const char* nth(const char* list, size_t index) {
    for (; index > 0; --index)
        while (*list++ != '\0') {
        }
    return list;
}
// How many words or forms `list` holds: one for each NUL.
template <size_t size> constexpr size_t countOf(const char (&list)[size]) {
    size_t count = 0;
    for (size_t i = 0; i < size; ++i)
        count += list[i] == '\0' ? 1 : 0;
    return count;
}

// --- trace: the output itself ---------------------------------------------
// The first lines: the plugin's version and build (the commit its package is
// named by), the system and machine, the process, the date and time in UTC
// (ISO 8601) and where the lines go; then the program's and the plugin's
// files. Its end, where the lines go: traceToFile or traceToDebugger.
inline constexpr char traceBegins[] =
    "trace begins CertisPlugin %s build %s %s %s process %u at %s";
inline constexpr char traceToFile[] = " to %f";
inline constexpr char traceToDebugger[] = " to the debugger's output";
// After traceBegins, when the file named was another writer's.
inline constexpr char traceInstead[] =
    " instead of %f, which another copy of the plugin or another process is writing";
inline constexpr char traceProgram[] = "trace program %f";
inline constexpr char tracePlugin[] = "trace plugin %f";
inline constexpr char traceEnds[] = "trace ends: %s";
// For %f, a path the system does not tell.
inline constexpr char unknownPath[] = "(unknown)";
inline constexpr char limitReached[] = "trace ends at its size limit of %u bytes";

// --- registration: what the load came to ------------------------------------
// One form for each trace::Registration, in its order (nth).
inline constexpr char registrations[] =
    "registration none at load in this module\0"
    "registration none: no host library loaded\0"
    "registration host %s %f exports no entry point: nothing registered\0"
    "registration host %s %f entry %s not called: no memory\0"
    "registration host %s %f entry %s registered";

// --- slot: the host's calls of the plugin ------------------------------------
inline constexpr char slotBegins[] = "slot %s begins";
inline constexpr char slotBeginsWithId[] = "slot %s begins id %q";
inline constexpr char startCaptureBegins[] =
    "slot startCapture begins id %q status %a image %a reserved %x";
inline constexpr char initializeBegins[] = "slot initialize begins plug %a";
inline constexpr char destroyBegins[] = "slot destroy begins flags %x";
// The unsupported slots 6 to 21, by number: "slot reserved9 begins 0x1 0x2".
inline constexpr char unsupportedBegins1[] = "slot reserved%u begins %x";
inline constexpr char unsupportedBegins2[] = "slot reserved%u begins %x %x";
inline constexpr char unsupportedBegins3[] = "slot reserved%u begins %x %x %x";
inline constexpr char unsupportedReturns[] = "slot reserved%u returns %d in %t us";
inline constexpr char slotReturns[] = "slot %s returns %d in %t us";
inline constexpr char slotReturnsAddress[] = "slot %s returns %a in %t us";
inline constexpr char slotReturnsText[] = "slot %s returns %q in %t us";

// --- callback: the plugin's calls of the host --------------------------------
inline constexpr char callbackBegins[] = "callback %s begins event %d";
inline constexpr char imageCallbackBegins[] =
    "callback image begins %d x %d resolution %d x %d buffer %a";
inline constexpr char callbackReturns[] = "callback %s returns in %t us";

// --- reader: the plugin's calls of the reader library ------------------------
inline constexpr char readerBegins[] = "reader %s begins";
inline constexpr char fingerprintBegins[] = "reader %s begins buffer %a size %d";
inline constexpr char readerReturns[] = "reader %s returns %c in %t us";
inline constexpr char readerReturnsNothing[] = "reader %s returns in %t us";
// The same call with the same answer, again, since the line before it on its
// thread: counted, from the first one's start to the last one's end.
inline constexpr char readerRepeated[] = "reader %s returns %c ... repeated %u times in %m ms";
inline constexpr char loadBegins[] = "reader load begins %f";
// The search for it by name (Windows), between its begins and returns lines:
// searchHead with each place in the order of platform::SearchPlace, in
// docs/deploying.md's words, then the form of what it held (one for each
// platform::Finding, in its order), with the file it tried there (for a
// skipped folder, the folder; for the already loaded modules and the added
// folders, which cannot be listed, the name when none has it).
inline constexpr char searchPlaceList[] = "already loaded\0"
                                          "the executable's folder\0"
                                          "the folder set by SetDllDirectoryW\0"
                                          "the folders added by AddDllDirectory\0"
                                          "the folders of another process\0"
                                          "the system folder\0"
                                          "the Windows folder\0"
                                          "the host library's folder\0"
                                          "the plugin's own folder\0"
                                          "PATH\0"
                                          "PATH";
inline constexpr const char* searchPlaces[] = {
    nth(searchPlaceList, 0), nth(searchPlaceList, 1), nth(searchPlaceList, 2),
    nth(searchPlaceList, 3), nth(searchPlaceList, 4), nth(searchPlaceList, 5),
    nth(searchPlaceList, 6), nth(searchPlaceList, 7), nth(searchPlaceList, 8),
    nth(searchPlaceList, 9), nth(searchPlaceList, 10)};
inline constexpr char searchHead[] = "reader search %s";
inline constexpr char searchFindings[] =
    " %f: nothing\0"
    " %f: found\0"
    " %f: a file of another architecture\0"
    " %f: skipped, a relative folder\0"
    ": none\0"
    ": skipped, the folder set by SetDllDirectoryW is relative\0"
    " %f: nothing loaded, %s";
// A failed load: loadFailedHead, then why, in a form for each
// platform::LoadFailure in its order and one for a library needed unnamed:
// the file missing; of another architecture (its machine, then the
// process's); a library it needs missing, named where its import table
// tells; any other error, in the system's words. Each line ends with
// loadTook.
inline constexpr char loadFailedHead[] = "reader load returns failed: ";
inline constexpr char loadFailures[] = "%f not found\0"
                                       "%f is %s, not %s\0"
                                       "%f needs %q, which is not found\0"
                                       "%f: %s\0"
                                       "%f needs a library that is not found";
// The loaded library: its path, its version (or "no version"), and which of
// its functions it exports, then the time.
inline constexpr char loadReturned[] = "reader load returns ok %f";
inline constexpr char loadVersion[] = " version %u.%u.%u.%u";
inline constexpr char loadNoVersion[] = " no version";
inline constexpr char loadAllExports[] = " exports all four functions";
inline constexpr char loadLacks[] = " lacks %s";
inline constexpr char loadLacksMore[] = ", %s";
inline constexpr char loadTook[] = " in %t us";
inline constexpr char unloadName[] = "unload";

// --- state and thread: the lifecycle -----------------------------------------
inline constexpr char transition[] = "state %s -> %s";
inline constexpr char captureThreadBegins[] = "thread capture begins";
inline constexpr char captureThreadEnds[] = "thread capture ends";

// The kinds, the first word of every <what>.
inline constexpr const char* kinds[] = {"trace",  "registration", "slot",  "callback",
                                        "reader", "state",        "thread"};

} // namespace words
} // namespace trace

#endif
