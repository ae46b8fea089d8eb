// certis-capture: loads the stand-in host library and the plugin exactly as
// the host library does, captures fingerprints and saves them as PNG files.
// It is a host as hosts should be: its callbacks only copy and note what
// they get, and its main thread prints, encodes and writes.
#include "contract/CapturePlugin.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "plugin/CertisAdapter.h"
#include "tools/capture/PngWriter.h"
#include "tools/check/Check.h"
#include "tools/check/PluginChecks.h"
#include "tools/check/Probe.h"
#include "tools/common/ModuleFile.h"
#include "tools/common/PlatformNames.h"
#include "tools/common/Simulated.h"
#include "tools/common/StandInHost.h"
#include "tools/common/TraceReading.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit codes, one per way the run can end.
enum ExitCode {
    EXIT_DONE = 0,
    EXIT_USAGE = 2,
    EXIT_NO_READER_LIBRARY = 3,
    EXIT_NO_READER = 4,
    EXIT_NO_IMAGE = 5,
    EXIT_SETUP = 6,
    EXIT_CHECK_FAILED = checkFailedExitCode,
    EXIT_CRASHED = 8,
    EXIT_INTERRUPTED = 130
};

// How long the plugin may take to stop and shut down once a run has ended:
// after a time limit a second, so that the tool ends within a second of it
// whatever the reader does; otherwise longer, for a reader that is slow to
// abort. Past it, a call into the reader is stuck, and the tool ends without
// unloading anything.
const unsigned shutdownAfterTimeoutMs = 1000;
const unsigned shutdownMs = 10000;

std::string usage() {
    std::string text =
        "Usage: certis-capture [options]\n"
        "       certis-capture --check [--host PROGRAM] [--plugins DIR] [check options]\n"
        "\n"
        "Captures fingerprints from the Certis reader through CertisPlugin and saves\n"
        "them as 8-bit greyscale PNG files, plus a contact sheet; or, with --check,\n"
        "checks an installation.\n"
        "\n"
        "Options:\n"
        "  --count N      images to capture (default 5); a run numbers its images after\n"
        "                 those already in the folder\n"
        "  --out DIR      the folder to write them to (default captures)\n"
        "  --timeout S    seconds to wait for the reader, and for each image (default 10,\n"
        "                 at most 3600); with --check --acquire, for the test image\n"
        "  --trace FILE   append the plugin's trace to FILE (as CERTIS_TRACE=FILE does in a\n"
        "                 host): what was called, answered and delivered, and each reader\n"
        "                 call; when a capture times out, the reader call still under way\n"
        "                 is named from it\n";
    if (hasSimulatedReaders())
        text += simulatedReaderHelp();
    text += "  --quiet        print errors only (with --check: the FAIL lines)\n"
            "  --check        check the set-up instead of capturing: the host's program and\n"
            "                 its host library, the plugin the host loads and its folder,\n"
            "                 every CertisExports.dll the plugin's search meets and the one it\n"
            "                 would load, its architecture, version and exports, whether the\n"
            "                 plugin registers, whether the library loads (with the system's\n"
            "                 reason if not) and whether a reader answers. One line per check,\n"
            "                 each starting with ok, note or FAIL; a FAIL says what to do,\n"
            "                 checks that need a failed one are left out, and a summary ends\n"
            "                 it\n"
            "  --host PROGRAM with --check: the host's program (its .exe), to check against\n"
            "                 its architecture and its library, and to search as from its\n"
            "                 folder; without it certis-capture stands in for the host\n"
            "  --plugins DIR  with --check: the folder from which the host loads its\n"
            "                 plugins, whose CertisPlugin.dll is checked against this\n"
            "                 package's; without it, the one beside this program\n"
            "  --acquire      with --check: also one test acquisition (place a finger)\n"
            "  --json         with --check: the report as JSON (see below)\n";
    if (hasSimulatedReaders())
        text += "                 --check also takes --simulated, which loads that simulated\n"
                "                 reader first\n";
    text += "  --version      show the version, and the checksum of the plugin beside it\n"
            "  --help, /?     show this text\n"
            "\n"
            "The plugin finds the reader library CertisExports.dll as it does in the host,\n"
            "in this order: already loaded; the executable's folder (here, this one's); the\n"
            "folder set by SetDllDirectoryW; the folders added by AddDllDirectory; the\n"
            "system folder; the Windows folder; the host library's folder; the plugin's own\n"
            "folder; then each absolute folder on PATH. Never the current folder.\n"
            "\n"
            "Exit codes: 0 done (with --check: no check failed), 2 bad arguments, 3 the\n"
            "reader library cannot be loaded, 4 no reader within the timeout, 5 no image\n"
            "within the timeout, 6 setup failure (files missing or not writable), 7 a\n"
            "--check check failed, 8 a library crashed (the message names it), 130\n"
            "interrupted. A timeout ends the run within a second, also when a call into the\n"
            "reader is stuck; the tool then ends without unloading the plugin, and says so.\n"
            "\n"
            "--check --json prints one object: \"checks\", a list with an object per check\n"
            "({\"check\", \"status\": \"ok\", \"note\" or \"FAIL\", \"text\", \"fix\" for a\n"
            "FAIL, \"todo\" for a note, \"details\": the indented lines}), and \"summary\"\n"
            "({\"checks\", \"failed\", \"notes\", \"passed\", \"exitCode\", \"text\"}).\n";
    return text;
}

struct Options {
    int count = 5;
    std::string out = "captures";
    double timeoutSeconds = 10.0;
    bool timeoutGiven = false;
    bool simulated = false;
    std::string simulatedReader = "standard";
    bool quiet = false;
    bool check = false;
    std::string host;
    std::string plugins;
    bool json = false;
    bool acquire = false;
    std::string trace;         // the file the plugin's trace goes to
    std::string captureOption; // one given that --check does not take
    std::string checkOption;   // one given that only --check takes
};

// What a callback tells the main thread, to be printed there.
enum class Event { Plugged, Removed, FingerDown, FingerUp };

// One image as the image callback received it.
struct Taken {
    int width, height, xResolution, yResolution;
};

// What the callbacks share with the main thread. The callbacks carry no
// context, so it is one object for the run. The callbacks only copy into
// what was made before the capture began: they allocate nothing and never
// wait for the main thread's printing, encoding or writing.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;
    Options options;
    std::chrono::steady_clock::time_point start;
    bool plugged = false;
    int plugEvents = 0;
    // Events not printed yet, in a ring; those that find it full are counted.
    static const size_t eventRoom = 64;
    struct Noted {
        Event event;
        double seconds;
    } events[eventRoom];
    size_t firstEvent = 0, eventCount = 0, eventsLost = 0;
    // Room for `count` images of the plugin's size, each copied into its slot
    // by the image callback; `saved` of them are written.
    std::vector<unsigned char> images;
    std::vector<Taken> taken;
    int copied = 0;
    int saved = 0;
    // The number of this run's first image: after those already in the
    // folder, which are never written over.
    int firstNumber = 1;
    int oddImages = 0; // ones too large for a slot, or of no size
    bool writeFailed = false;
    // With --trace: where this run's lines begin in the file, and when the
    // plugin's initialize was called (the trace's time 0). Set before the
    // capture begins.
    uint64_t traceFrom = 0;
    std::chrono::steady_clock::time_point initialized;
};

const size_t slotBytes = static_cast<size_t>(CAP_IMAGE_WIDTH) * CAP_IMAGE_HEIGHT;

Session session;
std::atomic<bool> interrupted{false};

double elapsedSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - session.start).count();
}

// printf's formatting, whatever the length (paths may be long).
std::string formatted(const char* format, va_list arguments) {
    va_list again;
    va_copy(again, arguments);
    const int length = vsnprintf(nullptr, 0, format, arguments);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0)
        vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

void sayAt(double seconds, const std::string& line) {
    if (session.options.quiet)
        return;
    char time[32];
    snprintf(time, sizeof time, "[%8.3f s] ", seconds);
    osutil::writeText(stdout, time + line + "\n");
}

void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    sayAt(elapsedSeconds(), line);
}

void fail(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    osutil::writeText(stderr, "certis-capture: " + line + "\n");
}

void onInterrupt(int) {
    interrupted = true;
}

const char* const imagePrefix = "finger-";
const char* const imageSuffix = ".png";

std::string inOut(const std::string& name) {
    std::string path = session.options.out;
    if (!path.empty() && path.back() != '/' && path.back() != osutil::pathSeparator[0])
        path += osutil::pathSeparator;
    return path + name;
}

std::string imageName(int number) {
    char name[32];
    snprintf(name, sizeof name, "%s%03d%s", imagePrefix, number, imageSuffix);
    return inOut(name);
}

// The number after the highest "finger-NNN.png" in the folder.
int nextImageNumber(const std::string& folder) {
    std::vector<osutil::FolderEntry> entries;
    int highest = 0;
    if (!osutil::listFolder(folder, entries))
        return 1;
    const size_t prefix = strlen(imagePrefix), suffix = strlen(imageSuffix);
    for (const osutil::FolderEntry& entry : entries) {
        const std::string& name = entry.name;
        if (entry.folder || name.size() <= prefix + suffix ||
            !sameName(name.substr(0, prefix), imagePrefix) ||
            !sameName(name.substr(name.size() - suffix), imageSuffix))
            continue;
        const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const int number = atoi(digits.c_str());
        highest = number > highest ? number : highest;
    }
    return highest + 1;
}

// Called with the session's lock held.
void noteLocked(Event event) {
    if (session.eventCount == Session::eventRoom) {
        ++session.eventsLost;
        return;
    }
    session.events[(session.firstEvent + session.eventCount) % Session::eventRoom] = {
        event, elapsedSeconds()};
    ++session.eventCount;
}

void CAP_CALLBACK onPlug(const char*, int event) {
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        session.plugged = event == CAP_EVENT_PLUG;
        ++session.plugEvents;
        noteLocked(event == CAP_EVENT_PLUG ? Event::Plugged : Event::Removed);
    }
    session.changed.notify_all();
}

void CAP_CALLBACK onStatus(const char*, int event) {
    if (event != CAP_EVENT_FINGER_DOWN && event != CAP_EVENT_FINGER_UP)
        return;
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        noteLocked(event == CAP_EVENT_FINGER_DOWN ? Event::FingerDown : Event::FingerUp);
    }
    session.changed.notify_all();
}

// The image is valid only during this call: it is copied, with the geometry
// it came with, and written later by the main thread.
void CAP_CALLBACK onImage(const char*, int width, int height, const unsigned char* image,
                          int xResolution, int yResolution) {
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        if (session.copied >= session.options.count)
            return;
        const size_t size = width > 0 && height > 0 ? static_cast<size_t>(width) * height : 0;
        if (size == 0 || size > slotBytes || image == nullptr) {
            ++session.oddImages;
            return;
        }
        memcpy(&session.images[session.copied * slotBytes], image, size);
        session.taken[session.copied] = {width, height, xResolution, yResolution};
        ++session.copied;
    }
    session.changed.notify_all();
}

// Prints what the callbacks noted. Called with the session's lock held,
// which it lets go while it prints.
void printEventsLocked(std::unique_lock<std::mutex>& guard) {
    while (session.eventCount > 0 || session.eventsLost > 0) {
        if (session.eventCount == 0) {
            const size_t lost = session.eventsLost;
            session.eventsLost = 0;
            guard.unlock();
            say("(%zu events came faster than they could be shown)", lost);
            guard.lock();
            continue;
        }
        const Session::Noted noted = session.events[session.firstEvent];
        session.firstEvent = (session.firstEvent + 1) % Session::eventRoom;
        --session.eventCount;
        guard.unlock();
        static const char* const texts[] = {"reader plugged in", "reader removed", "finger down",
                                            "finger up"};
        sayAt(noted.seconds, texts[static_cast<int>(noted.event)]);
        guard.lock();
    }
}

// Writes the images copied and not yet saved. Called with the session's lock
// held, which it lets go while it encodes and writes.
void saveImagesLocked(std::unique_lock<std::mutex>& guard) {
    while (session.saved < session.copied && !session.writeFailed) {
        const int index = session.saved;
        const Taken taken = session.taken[index];
        const unsigned char* pixels = &session.images[index * slotBytes];
        guard.unlock();
        const std::string path = imageName(session.firstNumber + index);
        const bool ok = writeGreyPng(path, pixels, taken.width, taken.height, taken.xResolution);
        if (ok)
            say("saved %s (%d/%d)", path.c_str(), index + 1, session.options.count);
        else
            fail("cannot write %s", path.c_str());
        guard.lock();
        if (ok)
            session.saved = index + 1;
        else
            session.writeFailed = true;
    }
}

bool parsePositive(const char* text, double& value) {
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == '\0' && value > 0;
}

std::string versionText() {
    return std::string("certis-capture ") + CERTIS_VERSION + " (build " + CERTIS_BUILD_ID + "), " +
           architectureName(buildArchitecture()) + "\n" + platformNames.pluginFileName +
           " beside it: " + pluginDigestText() + "\n";
}

// Returns -1 to go on, or an exit code.
int parseArguments(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        const size_t equals = argument.find('=');
        const bool inlineValue = argument.rfind("--", 0) == 0 && equals != std::string::npos;
        if (inlineValue) {
            value = argument.substr(equals + 1);
            argument = argument.substr(0, equals);
        }
        const bool takesValue = argument == "--count" || argument == "--out" ||
                                argument == "--timeout" || argument == "--host" ||
                                argument == "--plugins" || argument == "--trace";
        if (takesValue && !inlineValue) {
            if (i + 1 >= argc) {
                fail("%s needs a value (see --help)", argument.c_str());
                return EXIT_USAGE;
            }
            value = argv[++i];
        }
        double number = 0;
        if (argument == "--help" || argument == "-h" || argument == "/?" || argument == "-?") {
            osutil::writeText(stdout, usage());
            return EXIT_DONE;
        } else if (argument == "--version") {
            osutil::writeText(stdout, versionText());
            return EXIT_DONE;
        } else if (argument == "--simulated") {
            if (!hasSimulatedReaders()) {
                fail("--simulated needs the simulated readers of a build (standins/ beside "
                     "certis-capture), and this copy has none; without it, certis-capture "
                     "captures from the reader installed on this machine");
                return EXIT_USAGE;
            }
            // Only the known ones: the name becomes part of a path.
            SimulatedReader reader;
            if (inlineValue && !chooseSimulatedReader(value, reader)) {
                fail("--simulated takes %s, not '%s'", simulatedReaderNames().c_str(),
                     value.c_str());
                return EXIT_USAGE;
            }
            options.simulated = true;
            if (inlineValue)
                options.simulatedReader = value;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--host" || argument == "--plugins") {
            if (value.empty()) {
                fail("%s needs %s, %s %s", argument.c_str(),
                     argument == "--host" ? "the host's program" : "the host's plugins folder",
                     argument.c_str(), argument == "--host" ? platformNames.hostExample : "DIR");
                return EXIT_USAGE;
            }
            (argument == "--host" ? options.host : options.plugins) = value;
            options.checkOption = argument;
        } else if (argument == "--json" || argument == "--acquire") {
            (argument == "--json" ? options.json : options.acquire) = true;
            options.checkOption = argument;
        } else if (argument == "--quiet") {
            options.quiet = true;
        } else if (argument == "--count") {
            if (!parsePositive(value.c_str(), number) || number != static_cast<int>(number) ||
                number > 1000) {
                fail("--count takes a whole number from 1 to 1000, not '%s'", value.c_str());
                return EXIT_USAGE;
            }
            options.count = static_cast<int>(number);
            options.captureOption = argument;
        } else if (argument == "--timeout") {
            if (!parsePositive(value.c_str(), number) || number > 3600) {
                fail("--timeout takes a number of seconds above 0 and up to 3600, not '%s'",
                     value.c_str());
                return EXIT_USAGE;
            }
            options.timeoutSeconds = number;
            options.timeoutGiven = true;
        } else if (argument == "--trace") {
            if (value.empty()) {
                fail("--trace needs a file to append the plugin's trace to");
                return EXIT_USAGE;
            }
            options.trace = value;
            options.captureOption = argument;
        } else if (argument == "--out") {
            if (value.empty()) {
                fail("--out needs a folder");
                return EXIT_USAGE;
            }
            options.out = value;
            options.captureOption = argument;
        } else {
            fail("unknown argument '%s' (see --help)", argv[i]);
            return EXIT_USAGE;
        }
    }
    if (options.check &&
        (!options.captureOption.empty() || (options.timeoutGiven && !options.acquire))) {
        fail("--check takes only --host, --plugins, --acquire (and --timeout with it), --json "
             "and --quiet%s, not %s (see --help)",
             hasSimulatedReaders() ? ", and --simulated in a build" : "",
             options.captureOption.empty() ? "--timeout without --acquire"
                                           : options.captureOption.c_str());
        return EXIT_USAGE;
    }
    if (!options.check && !options.checkOption.empty()) {
        fail("%s goes with --check: a capture runs in certis-capture itself (see --help)",
             options.checkOption.c_str());
        return EXIT_USAGE;
    }
    return -1;
}

// Waits until `done` holds, the run is interrupted, or `seconds` pass,
// printing and saving what the callbacks bring meanwhile.
template <typename Predicate> bool waitFor(Predicate done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    std::unique_lock<std::mutex> guard(session.mutex);
    for (;;) {
        printEventsLocked(guard);
        saveImagesLocked(guard);
        if (done() || interrupted.load())
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Short slices so that Ctrl-C is seen promptly.
        session.changed.wait_for(guard, std::chrono::milliseconds(50));
    }
    return done();
}

const char* const contactSheetName = "contact-sheet.png";

// The saved images side by side, each in a cell as large as the largest.
bool writeContactSheet(int count) {
    const int gap = 8;
    int width = 0, height = 0, resolution = CAP_IMAGE_RESOLUTION;
    for (int i = 0; i < count; ++i) {
        width = session.taken[i].width > width ? session.taken[i].width : width;
        height = session.taken[i].height > height ? session.taken[i].height : height;
        resolution = session.taken[i].xResolution;
    }
    const int columns = count < 5 ? count : 5;
    const int rows = (count + columns - 1) / columns;
    const int sheetWidth = columns * width + (columns + 1) * gap;
    const int sheetHeight = rows * height + (rows + 1) * gap;
    std::vector<unsigned char> sheet(static_cast<size_t>(sheetWidth) * sheetHeight, 255);
    for (int i = 0; i < count; ++i) {
        const Taken& taken = session.taken[i];
        const int left = gap + (i % columns) * (width + gap);
        const int top = gap + (i / columns) * (height + gap);
        for (int y = 0; y < taken.height; ++y)
            memcpy(&sheet[static_cast<size_t>(top + y) * sheetWidth + left],
                   &session.images[i * slotBytes + static_cast<size_t>(y) * taken.width],
                   taken.width);
    }
    return writeGreyPng(inOut(contactSheetName), sheet.data(), sheetWidth, sheetHeight, resolution);
}

// The reader calls still under way, from the trace, for a message: "; the
// trace shows ... under way" or that it shows none; without --trace, how to
// see them.
std::string callsUnderWay() {
    const std::string& trace = session.options.trace;
    if (trace.empty())
        return "; certis-capture --trace FILE names the reader call under way";
    const std::vector<ReaderCallUnderWay> calls =
        readerCallsUnderWayInFile(trace, session.traceFrom);
    if (calls.empty())
        return "; the trace (" + trace + ") shows no reader call under way";
    const uint64_t now =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - session.initialized)
                                  .count());
    std::string text = "; the trace (" + trace + ") shows ";
    text += calls.size() == 1 ? "a reader call" : std::to_string(calls.size()) + " reader calls";
    text += " still under way: ";
    for (size_t i = 0; i < calls.size(); ++i)
        text += (i == 0 ? "" : "; ") + describeCall(calls[i], now);
    return text;
}

// Ends the process with the run's exit code, saying so, when the plugin has
// not stopped and shut down in time: a call into the reader library is
// stuck, and nothing can be unloaded while it is.
class ShutdownWatch {
  public:
    ~ShutdownWatch() { disarm(); }

    void arm(unsigned ms, int exitCode) {
        disarm();
        armed = true;
        watcher = std::thread([this, ms, exitCode] {
            std::unique_lock<std::mutex> guard(mutex);
            if (changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !armed; }))
                return;
            fail("the reader library has not returned from a call %.1f s after the run "
                 "ended%s; certis-capture ends without unloading the plugin and the reader "
                 "library (exit code %d)",
                 ms / 1000.0, callsUnderWay().c_str(), exitCode);
            fflush(stdout);
            fflush(stderr);
            osutil::terminateProcess(exitCode);
        });
    }

    void disarm() {
        {
            std::lock_guard<std::mutex> guard(mutex);
            armed = false;
        }
        changed.notify_all();
        if (watcher.joinable())
            watcher.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    std::thread watcher;
};

ShutdownWatch shutdownWatch;

// The modules a crash report can name, what each is and what to do, set
// down before anything can crash: the report runs in a signal handler (or on
// an exhausted stack) and may only compare and copy.
struct KnownModule {
    char path[4096];
    const char* what;
    const char* fix;
};
KnownModule knownModules[3];
size_t knownModuleCount = 0;
std::string pluginPath;

void knowModule(const std::string& path, const char* what, const char* fix) {
    if (knownModuleCount == sizeof knownModules / sizeof knownModules[0] ||
        path.size() >= sizeof knownModules[0].path)
        return;
    KnownModule& known = knownModules[knownModuleCount++];
    memcpy(known.path, path.c_str(), path.size() + 1);
    known.what = what;
    known.fix = fix;
}

// The same file name, as the platform compares them; allocates nothing.
bool samePathText(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        const char x = platformNames.namesIgnoreCase ? static_cast<char>(tolower(*a)) : *a;
        const char y = platformNames.namesIgnoreCase ? static_cast<char>(tolower(*b)) : *b;
        if (x != y)
            return false;
    }
    return *a == *b;
}

// Appends `text` to `buffer` as far as it has room; allocates nothing.
void append(char* buffer, size_t size, const char* text) {
    size_t at = strlen(buffer);
    while (*text != '\0' && at + 1 < size)
        buffer[at++] = *text++;
    buffer[at] = '\0';
}

void onCrash(const osutil::Crash& crash) {
    const char* what = "a library that certis-capture loaded";
    const char* fix = "run certis-capture --check to see which";
    for (size_t i = 0; i < knownModuleCount && crash.module[0] != '\0'; ++i)
        if (samePathText(crash.module, knownModules[i].path)) {
            what = knownModules[i].what;
            fix = knownModules[i].fix;
        }
    static char report[8192];
    report[0] = '\0';
    for (const char* part : {"certis-capture: ", what, " crashed (", crash.text,
                             crash.module[0] != '\0' ? ", in " : ", in a module not known",
                             crash.module, "): ", fix, " (exit code 8)\n"})
        append(report, sizeof report, part);
    osutil::writeCrashReport(report);
}
static_assert(EXIT_CRASHED == 8, "the exit code the crash report gives");

int capture(CapturePlugin* plugin) {
    const Options& options = session.options;
    session.initialized = std::chrono::steady_clock::now();
    const int initialized = plugin->initialize(&onPlug);
    if (initialized == CAP_ERROR_LIBRARY) {
        fail("cannot load the reader library CertisExports.dll; install the reader's software, "
             "or run certis-capture --check to see why%s",
             hasSimulatedReaders() ? " (or use --simulated)" : "");
        return EXIT_NO_READER_LIBRARY;
    }
    if (initialized != CAP_OK) {
        fail("the plugin could not start (code %d)", initialized);
        return EXIT_SETUP;
    }
    // The reader library the plugin loaded, for a crash report to name.
    std::string readerPath;
    if (osutil::modulePath(platform::findLoadedModule(CERTIS_LIBRARY_FILE_NAME), readerPath))
        knowModule(readerPath, "the reader library",
                   "it is damaged or of another build: reinstall the reader's software, the "
                   "build for this architecture; certis-capture --check tells more");
    say("waiting for the reader");
    int result = EXIT_DONE;
    bool captureStarted = false;
    if (!waitFor([] { return session.plugged; }, options.timeoutSeconds)) {
        if (!interrupted) {
            fail("no reader within %g s; is it plugged in?%s", options.timeoutSeconds,
                 options.trace.empty() ? "" : callsUnderWay().c_str());
            result = EXIT_NO_READER;
        }
    } else {
        // The plug event count for which a capture was started: an unplug
        // ends the capture, and the reader plugged in again needs a new one.
        int startedForPlug = -1;
        for (;;) {
            int plugEvents = 0, copied = 0;
            bool plugged = false;
            {
                std::lock_guard<std::mutex> guard(session.mutex);
                plugEvents = session.plugEvents;
                plugged = session.plugged;
                copied = session.copied;
            }
            if (plugged && startedForPlug != plugEvents) {
                const int started = plugin->startCapture("Certis", &onStatus, &onImage, 0);
                if (started != CAP_OK && started != CAP_ERROR_ALREADY_CAPTURING) {
                    fail("the capture could not start (code %d)", started);
                    result = EXIT_SETUP;
                    break;
                }
                startedForPlug = plugEvents;
                captureStarted = true;
                say("capture started: place a finger on the reader");
            }
            const bool progressed = waitFor(
                [&] {
                    return session.copied > copied || session.writeFailed ||
                           session.plugEvents != plugEvents || session.copied >= options.count;
                },
                options.timeoutSeconds);
            std::lock_guard<std::mutex> guard(session.mutex);
            if (interrupted || session.copied >= options.count)
                break;
            if (session.writeFailed) {
                result = EXIT_SETUP;
                break;
            }
            if (!progressed) {
                fail("no image within %g s%s", options.timeoutSeconds,
                     options.trace.empty() ? "" : callsUnderWay().c_str());
                result = EXIT_NO_IMAGE;
                break;
            }
        }
    }
    // From here on the plugin only stops: a reader call that never returns
    // must not hold the tool past its limits.
    const bool timedOut = result == EXIT_NO_READER || result == EXIT_NO_IMAGE;
    shutdownWatch.arm(timedOut ? shutdownAfterTimeoutMs : shutdownMs,
                      interrupted ? EXIT_INTERRUPTED : result);
    if (captureStarted)
        plugin->stopCapture("Certis");
    plugin->finalize();
    // No callback comes any more: what they brought is written now.
    {
        std::unique_lock<std::mutex> guard(session.mutex);
        printEventsLocked(guard);
        saveImagesLocked(guard);
        if (session.writeFailed && result == EXIT_DONE)
            result = EXIT_SETUP;
        if (session.oddImages > 0)
            fail("%d image%s of no size, or larger than %d x %d, not kept", session.oddImages,
                 session.oddImages == 1 ? "" : "s", CAP_IMAGE_WIDTH, CAP_IMAGE_HEIGHT);
    }
    if (interrupted) {
        fail("interrupted; the capture was stopped");
        result = EXIT_INTERRUPTED;
    }
    return result;
}

const char* const ownPathUnknown =
    "cannot read the path of this program, beside which are the plugin and the files it "
    "loads; run it from an ordinary folder on a local drive";

int run(int argc, char** argv) {
    session.start = std::chrono::steady_clock::now();
    // The check's probe, in a process of its own.
    if (argc >= 2 && strcmp(argv[1], probeOption) == 0)
        return runProbeProcess(argc - 2, argv + 2);
    int parsed = parseArguments(argc, argv, session.options);
    if (parsed >= 0)
        return parsed;
    const Options& options = session.options;
    // Everything it loads is beside it; a relative name instead would be
    // looked up in the current folder, where anyone may have put a file.
    std::string folder, toolPath;
    if (!osutil::executableDirectory(folder) || !osutil::executablePath(toolPath)) {
        fail("%s", ownPathUnknown);
        return EXIT_SETUP;
    }
    if (options.check) {
        CheckOptions check;
        check.simulated = options.simulated;
        check.simulatedReader = options.simulatedReader;
        check.host = options.host;
        check.plugins = options.plugins;
        check.json = options.json;
        check.quiet = options.quiet;
        if (options.acquire)
            check.acquireMs = static_cast<unsigned>(options.timeoutSeconds * 1000);
        return runCheck(check) ? EXIT_DONE : EXIT_CHECK_FAILED;
    }

    if (!options.trace.empty()) {
        // The plugin reads it at initialize, as in a host's process.
        session.traceFrom = traceFileSize(options.trace);
        if (!osutil::setEnvironment("CERTIS_TRACE", options.trace.c_str())) {
            fail("cannot set CERTIS_TRACE for the plugin's trace");
            return EXIT_SETUP;
        }
    }
    // The host stand-in first, as in a real process, then the reader, then
    // the plugin, which registers with the host as it loads.
    if (!osutil::besideExecutable(platformNames.pluginFileName, pluginPath)) {
        fail("%s", ownPathUnknown);
        return EXIT_SETUP;
    }
    knowModule(toolPath, "certis-capture itself", "unzip the package again");
    knowModule(pluginPath, "the plugin",
               "put the plugin of this package beside certis-capture again");
    osutil::reportCrashes(&onCrash, EXIT_CRASHED);
    StandInHost host;
    std::string problem;
    if (!host.load(problem)) {
        fail("%s; unzip the whole package again", problem.c_str());
        return EXIT_SETUP;
    }
    platform::ModuleHandle simulator = nullptr;
    if (options.simulated) {
        // Loaded by path, so that the plugin's load by file name finds it.
        SimulatedReader reader;
        std::string simulatorPath;
        if (chooseSimulatedReader(options.simulatedReader, reader))
            simulator = loadSimulatedReader(reader, simulatorPath);
        if (simulator == nullptr) {
            fail("cannot load the simulated reader %s", simulatorPath.c_str());
            return EXIT_SETUP;
        }
    }
    platform::ModuleHandle pluginModule = platform::loadLibrary(pluginPath.c_str());
    std::string loadError;
    if (pluginModule == nullptr && !osutil::lastLoadError(pluginPath.c_str(), loadError))
        loadError = "no reason given";
    CapturePlugin* plugin = host.registered();
    if (pluginModule == nullptr || plugin == nullptr) {
        fail("cannot load the plugin %s (%s); put the %s of the same package beside "
             "certis-capture",
             pluginPath.c_str(),
             pluginModule == nullptr ? loadError.c_str()
                                     : "it loaded, but registered nothing with the stand-in host "
                                       "library",
             platformNames.pluginFileName);
        platform::freeLibrary(pluginModule);
        platform::freeLibrary(simulator);
        return EXIT_SETUP;
    }
    std::string why;
    if (!osutil::makeDirectory(options.out.c_str(), &why)) {
        fail("cannot create the folder %s: %s", options.out.c_str(), why.c_str());
        plugin->destroy(1);
        return EXIT_SETUP;
    }
    // Images of an earlier run stay: this run's come after them.
    session.firstNumber = nextImageNumber(options.out);
    if (session.firstNumber > 1)
        say("%s already holds images up to %s: this run's are numbered from %s",
            options.out.c_str(), imageName(session.firstNumber - 1).c_str(),
            imageName(session.firstNumber).c_str());
    const bool hadSheet = osutil::isFile(inOut(contactSheetName));
    // All the room the callbacks will use, made before they can come.
    session.images.resize(static_cast<size_t>(options.count) * slotBytes);
    session.taken.resize(static_cast<size_t>(options.count));

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const int result = capture(plugin);
    plugin->destroy(1);
    platform::freeLibrary(pluginModule);
    platform::freeLibrary(simulator);
    shutdownWatch.disarm();

    int saved = 0;
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        saved = session.saved;
    }
    const std::string sheet = inOut(contactSheetName);
    if (saved > 0 && !writeContactSheet(saved))
        fail("cannot write %s", sheet.c_str());
    else if (saved > 0)
        say("saved %s%s", sheet.c_str(), hadSheet ? " (in place of an earlier run's)" : "");
    const double seconds = elapsedSeconds();
    if (!options.quiet && (saved > 0 || result == EXIT_DONE))
        printf("%d image%s in %.2f s (%.2f images per second)\n", saved, saved == 1 ? "" : "s",
               seconds, seconds > 0 ? saved / seconds : 0.0);
    return result;
}

} // namespace

#if defined(_WIN32)
// The arguments as the system holds them, in UTF-16: main's 8-bit ones would
// have lost what the code page lacks, such as most characters of a folder
// name given to --out.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(osutil::fromUtf16(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(&argument[0]);
    pointers.push_back(nullptr);
    return run(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
    return run(argc, argv);
}
#endif
