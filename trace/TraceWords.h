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

// The variable that turns the trace on: a file to append to, or the value
// below (in any case), for the debugger's output.
#define CAP_TRACE_VARIABLE "CERTIS_TRACE"
#define CAP_TRACE_TO_DEBUGGER "debugger"

namespace trace {
namespace words {

// --- trace: the output itself ---------------------------------------------
// The first lines: the plugin's version and build (the commit its package is
// named by), the system and machine, the process, the date and time in UTC
// (ISO 8601) and where the lines go; then the program's and the plugin's
// files.
inline constexpr char traceBegins[] =
    "trace begins CertisPlugin %s build %s %s %s process %u at %s to %f";
inline constexpr char traceBeginsToDebugger[] =
    "trace begins CertisPlugin %s build %s %s %s process %u at %s to the debugger's output";
// After traceBegins, when the file named was another writer's.
inline constexpr char traceInstead[] =
    " instead of %f, which another copy of the plugin or another process is writing";
inline constexpr char traceProgram[] = "trace program %f";
inline constexpr char tracePlugin[] = "trace plugin %f";
inline constexpr char traceEnds[] = "trace ends: %s";
inline constexpr char limitReached[] = "trace ends at its size limit of %u bytes";

// --- registration: what the load came to ------------------------------------
inline constexpr char registrationNone[] = "registration none at load in this module";
inline constexpr char registrationNoHost[] = "registration none: no host library loaded";
inline constexpr char registrationNoEntry[] =
    "registration host %s %f exports no entry point: nothing registered";
inline constexpr char registrationNoMemory[] =
    "registration host %s %f entry %s not called: no memory";
inline constexpr char registrationDone[] = "registration host %s %f entry %s registered";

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
// each place in the order of platform::SearchPlace, in docs/deploying.md's words,
// with the file it tried there (for a skipped folder, the folder; for the
// already loaded modules and the added folders, which cannot be listed, the
// name when none has it) and what it held.
inline constexpr const char* searchPlaces[] = {"already loaded",
                                               "the executable's folder",
                                               "the folder set by SetDllDirectoryW",
                                               "the folders added by AddDllDirectory",
                                               "the folders of another process",
                                               "the system folder",
                                               "the Windows folder",
                                               "the host library's folder",
                                               "the plugin's own folder",
                                               "PATH",
                                               "PATH"};
inline constexpr char searchNothing[] = "reader search %s %f: nothing";
inline constexpr char searchFound[] = "reader search %s %f: found";
inline constexpr char searchOtherArchitecture[] =
    "reader search %s %f: a file of another architecture";
inline constexpr char searchSkipped[] = "reader search %s %f: skipped, a relative folder";
inline constexpr char searchNone[] = "reader search %s: none";
inline constexpr char searchNotSearched[] =
    "reader search %s: skipped, the folder set by SetDllDirectoryW is relative";
inline constexpr char searchLoaderFailed[] = "reader search %s %f: nothing loaded, %s";
// A failed load: the file missing; of another architecture (its machine,
// then the process's); a library it needs missing, named where its import
// table tells; any other error, in the system's words. Each line begins with
// loadFailedHead and ends with loadTook.
inline constexpr char loadFailedHead[] = "reader load returns failed: ";
inline constexpr char loadFailedNotFound[] = "reader load returns failed: %f not found";
inline constexpr char loadFailedArchitecture[] = "reader load returns failed: %f is %s, not %s";
inline constexpr char loadFailedNeeds[] =
    "reader load returns failed: %f needs %q, which is not found";
inline constexpr char loadFailedNeedsUnnamed[] =
    "reader load returns failed: %f needs a library that is not found";
inline constexpr char loadFailed[] = "reader load returns failed: %f: %s";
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
