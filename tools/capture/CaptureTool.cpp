// certis-capture: loads the stand-in host library and the plugin exactly as
// the host library does, captures fingerprints and saves them as PNG files.
#include "contract/CapturePlugin.h"
#include "osutil/Console.h"
#include "osutil/Files.h"
#include "standins/host/StandInHost.h"
#include "standins/reader/CertisSimulator.h"
#include "tools/capture/Check.h"
#include "tools/capture/PngWriter.h"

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
    EXIT_INTERRUPTED = 130
};

const char* const usage =
    "Usage: certis-capture [options]\n"
    "\n"
    "Captures fingerprints from the Certis reader through CertisPlugin and saves\n"
    "them as 8-bit greyscale PNG files at 500 ppi, plus a contact sheet.\n"
    "\n"
    "Options:\n"
    "  --count N      images to capture (default 5)\n"
    "  --out DIR      where to write them (default captures)\n"
    "  --timeout S    seconds to wait for the reader, and for each image (default 10)\n"
    "  --simulated    use the simulated reader built with the project; it is plugged\n"
    "                 in shortly after start and takes a finger about every 700 ms\n"
    "  --simulated=no-heating, --simulated=no-fingerprint\n"
    "                 a simulated reader that is never seen, or that gives no image,\n"
    "                 to see how a run ends without one\n"
    "  --simulated=no-abort, --simulated=no-closedll, --simulated=unplugged\n"
    "                 a simulated reader library without Certis_Abort or\n"
    "                 Certis_CloseDll, or one whose reader is never plugged in\n"
    "  --quiet        print errors only\n"
    "  --check        check the set-up instead of capturing: which CertisExports.dll\n"
    "                 the plugin would load, its architecture, version and exports,\n"
    "                 whether it loads (with the system's reason if not), the plugin\n"
    "                 beside this program, and whether a reader answers. One line per\n"
    "                 check, each starting with ok or FAIL; a FAIL says what to do,\n"
    "                 and checks that need a failed one are left out. Takes only\n"
    "                 --simulated (which loads that simulated reader first)\n"
    "  --help         show this text\n"
    "\n"
    "Without --simulated the plugin finds the reader library CertisExports.dll\n"
    "as it does in the host: in the executable's folder, the system folders or\n"
    "on PATH, never in the current folder.\n"
    "\n"
    "Exit codes: 0 done (or every check passed), 2 bad arguments, 3 reader library\n"
    "cannot be loaded, 4 no reader within the timeout, 5 no image within the\n"
    "timeout, 6 setup failure (files missing or not writable), 7 a --check check\n"
    "failed, 130 interrupted.\n";

struct Options {
    int count = 5;
    std::string out = "captures";
    double timeoutSeconds = 10.0;
    bool simulated = false;
    std::string simulatorVariant = "standard";
    bool quiet = false;
    bool check = false;
    bool captureOptionGiven = false; // one that --check does not take
};

// What the callbacks share with the main thread. The callbacks carry no
// context, so it is one object for the run.
struct Session {
    std::mutex mutex;
    std::condition_variable changed;
    Options options;
    std::chrono::steady_clock::time_point start;
    bool plugged = false;
    int plugEvents = 0;
    int saved = 0;
    bool writeFailed = false;
    std::vector<unsigned char> images; // copies for the contact sheet
};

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

void say(const char* format, ...) {
    if (session.options.quiet)
        return;
    va_list arguments;
    va_start(arguments, format);
    const std::string line = formatted(format, arguments);
    va_end(arguments);
    char time[32];
    snprintf(time, sizeof time, "[%8.3f s] ", elapsedSeconds());
    osutil::writeText(stdout, time + line + "\n");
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

std::string imageName(int number) {
    char name[32];
    snprintf(name, sizeof name, "finger-%03d.png", number);
    return session.options.out + "/" + name;
}

void CAP_CALLBACK onPlug(const char*, int event) {
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        session.plugged = event == CAP_EVENT_PLUG;
        ++session.plugEvents;
    }
    session.changed.notify_all();
    say(event == CAP_EVENT_PLUG ? "reader plugged in" : "reader removed");
}

void CAP_CALLBACK onStatus(const char*, int event) {
    if (event == CAP_EVENT_FINGER_DOWN)
        say("finger down");
    else if (event == CAP_EVENT_FINGER_UP)
        say("finger up");
}

void CAP_CALLBACK onImage(const char*, int width, int height, const unsigned char* image,
                          int xResolution, int) {
    std::unique_lock<std::mutex> guard(session.mutex);
    const int count = session.options.count;
    if (session.saved >= count || width * height != 300 * 428)
        return;
    // The image is valid only during this call: keep a copy for the sheet.
    const size_t size = static_cast<size_t>(width) * height;
    unsigned char* copy = &session.images[session.saved * size];
    memcpy(copy, image, size);
    const int number = session.saved + 1;
    guard.unlock();

    const std::string path = imageName(number);
    const bool ok = writeGreyPng(path, copy, width, height, xResolution);
    guard.lock();
    if (!ok) {
        session.writeFailed = true;
        guard.unlock();
        fail("cannot write %s", path.c_str());
    } else {
        session.saved = number;
        guard.unlock();
        say("saved %s (%d/%d)", path.c_str(), number, count);
    }
    session.changed.notify_all();
}

bool parsePositive(const char* text, double& value) {
    char* end = nullptr;
    value = strtod(text, &end);
    return end != text && *end == '\0' && value > 0;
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
        const bool takesValue =
            argument == "--count" || argument == "--out" || argument == "--timeout";
        if (takesValue && !inlineValue) {
            if (i + 1 >= argc) {
                fail("%s needs a value (see --help)", argument.c_str());
                return EXIT_USAGE;
            }
            value = argv[++i];
        }
        double number = 0;
        if (argument == "--help" || argument == "-h") {
            printf("%s", usage);
            return EXIT_DONE;
        } else if (argument == "--simulated") {
            // Only the known builds: the name becomes part of a path.
            if (inlineValue && !isSimulatedReader(value)) {
                fail("--simulated takes standard, no-heating, no-fingerprint, no-abort, "
                     "no-closedll or unplugged, not '%s'",
                     value.c_str());
                return EXIT_USAGE;
            }
            options.simulated = true;
            if (inlineValue)
                options.simulatorVariant = value;
        } else if (argument == "--check") {
            options.check = true;
        } else if (argument == "--quiet") {
            options.quiet = true;
            options.captureOptionGiven = true;
        } else if (argument == "--count") {
            if (!parsePositive(value.c_str(), number) || number != static_cast<int>(number) ||
                number > 1000) {
                fail("--count takes a whole number from 1 to 1000, not '%s'", value.c_str());
                return EXIT_USAGE;
            }
            options.count = static_cast<int>(number);
            options.captureOptionGiven = true;
        } else if (argument == "--timeout") {
            if (!parsePositive(value.c_str(), number)) {
                fail("--timeout takes a positive number of seconds, not '%s'", value.c_str());
                return EXIT_USAGE;
            }
            options.timeoutSeconds = number;
            options.captureOptionGiven = true;
        } else if (argument == "--out") {
            if (value.empty()) {
                fail("--out needs a directory");
                return EXIT_USAGE;
            }
            options.out = value;
            options.captureOptionGiven = true;
        } else {
            fail("unknown argument '%s' (see --help)", argv[i]);
            return EXIT_USAGE;
        }
    }
    if (options.check && options.captureOptionGiven) {
        fail("--check takes only --simulated (see --help)");
        return EXIT_USAGE;
    }
    return -1;
}

// Waits until `done` holds, the run is interrupted, or `seconds` pass.
template <typename Predicate> bool waitFor(Predicate done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    std::unique_lock<std::mutex> guard(session.mutex);
    while (!done() && !interrupted.load()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Short slices so that Ctrl-C is seen promptly.
        session.changed.wait_for(guard, std::chrono::milliseconds(50));
    }
    return done();
}

bool writeContactSheet(int count) {
    const int width = 300, height = 428, gap = 8;
    const int columns = count < 5 ? count : 5;
    const int rows = (count + columns - 1) / columns;
    const int sheetWidth = columns * width + (columns + 1) * gap;
    const int sheetHeight = rows * height + (rows + 1) * gap;
    std::vector<unsigned char> sheet(static_cast<size_t>(sheetWidth) * sheetHeight, 255);
    for (int i = 0; i < count; ++i) {
        const int left = gap + (i % columns) * (width + gap);
        const int top = gap + (i / columns) * (height + gap);
        for (int y = 0; y < height; ++y)
            memcpy(&sheet[static_cast<size_t>(top + y) * sheetWidth + left],
                   &session.images[static_cast<size_t>(i) * width * height + y * width], width);
    }
    return writeGreyPng(session.options.out + "/contact-sheet.png", sheet.data(), sheetWidth,
                        sheetHeight, 500);
}

int capture(CapturePlugin* plugin) {
    const Options& options = session.options;
    const int initialized = plugin->initialize(&onPlug);
    if (initialized == CAP_ERROR_LIBRARY) {
        fail("cannot load the reader library CertisExports.dll; install the reader's "
             "software, or use --simulated");
        return EXIT_NO_READER_LIBRARY;
    }
    if (initialized != CAP_OK) {
        fail("the plugin could not start (code %d)", initialized);
        return EXIT_SETUP;
    }
    say("waiting for the reader");
    int result = EXIT_DONE;
    if (!waitFor([] { return session.plugged; }, options.timeoutSeconds)) {
        if (!interrupted) {
            fail("no reader within %g s; is it plugged in?", options.timeoutSeconds);
            result = EXIT_NO_READER;
        }
    } else {
        // The plug event count for which a capture was started: an unplug
        // ends the capture, and the reader plugged in again needs a new one.
        int startedForPlug = -1;
        for (;;) {
            int plugEvents = 0, saved = 0;
            bool plugged = false;
            {
                std::lock_guard<std::mutex> guard(session.mutex);
                plugEvents = session.plugEvents;
                plugged = session.plugged;
                saved = session.saved;
            }
            if (plugged && startedForPlug != plugEvents) {
                const int started = plugin->startCapture("Certis", &onStatus, &onImage, 0);
                if (started != CAP_OK && started != CAP_ERROR_ALREADY_CAPTURING) {
                    fail("the capture could not start (code %d)", started);
                    result = EXIT_SETUP;
                    break;
                }
                startedForPlug = plugEvents;
                say("capture started: place a finger on the reader");
            }
            const bool progressed = waitFor(
                [&] {
                    return session.saved > saved || session.writeFailed ||
                           session.plugEvents != plugEvents;
                },
                options.timeoutSeconds);
            std::lock_guard<std::mutex> guard(session.mutex);
            if (interrupted || session.saved >= options.count)
                break;
            if (session.writeFailed) {
                result = EXIT_SETUP;
                break;
            }
            if (!progressed) {
                fail("no image within %g s", options.timeoutSeconds);
                result = EXIT_NO_IMAGE;
                break;
            }
        }
        plugin->stopCapture("Certis");
    }
    plugin->finalize();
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
    int parsed = parseArguments(argc, argv, session.options);
    if (parsed >= 0)
        return parsed;
    const Options& options = session.options;
    // Everything it loads is beside it; a relative name instead would be
    // looked up in the current folder, where anyone may have put a file.
    std::string folder;
    if (!osutil::executableDirectory(folder)) {
        fail("%s", ownPathUnknown);
        return EXIT_SETUP;
    }
    if (options.check) {
        CheckOptions check;
        check.simulated = options.simulated;
        check.simulatedReader = options.simulatorVariant;
        return runCheck(check) ? EXIT_DONE : EXIT_CHECK_FAILED;
    }

    // The host stand-in first, as in a real process, then the reader, then
    // the plugin, which registers with the host as it loads.
#if defined(_WIN32)
    const char* const pluginFile = "CertisPlugin.dll";
#else
    const char* const pluginFile = "CertisPlugin.so";
#endif
    std::string hostPath, simulatorPath, pluginPath;
    if (!osutil::besideExecutable("standins/host/standard/" CAP_HOST_MODULE_NAME, hostPath) ||
        !osutil::besideExecutable("standins/reader/" + simulatedReaderBuild(options.simulatorVariant) +
                                        "/CertisExports.dll",
                                    simulatorPath) ||
        !osutil::besideExecutable(pluginFile, pluginPath)) {
        fail("%s", ownPathUnknown);
        return EXIT_SETUP;
    }
    platform::ModuleHandle host = platform::loadLibrary(hostPath.c_str());
    if (host == nullptr) {
        fail("cannot load the host library %s", hostPath.c_str());
        return EXIT_SETUP;
    }
    platform::ModuleHandle simulator = nullptr;
    if (options.simulated) {
        // Loaded by path, so that the plugin's load by file name finds it.
        simulator = platform::loadLibrary(simulatorPath.c_str());
        auto reset = reinterpret_cast<CertisSimResetFunction>(
            platform::resolveSymbol(simulator, "CertisSim_Reset"));
        auto plugAfter = reinterpret_cast<CertisSimPlugAfterFunction>(
            platform::resolveSymbol(simulator, "CertisSim_PlugAfter"));
        auto every = reinterpret_cast<CertisSimPlaceFingerEveryFunction>(
            platform::resolveSymbol(simulator, "CertisSim_PlaceFingerEvery"));
        auto setPlugged = reinterpret_cast<CertisSimSetPluggedFunction>(
            platform::resolveSymbol(simulator, "CertisSim_SetPlugged"));
        if (reset == nullptr || plugAfter == nullptr || every == nullptr || setPlugged == nullptr) {
            fail("cannot load the simulated reader %s", simulatorPath.c_str());
            return EXIT_SETUP;
        }
        reset();
        if (options.simulatorVariant == "unplugged")
            setPlugged(0);
        else
            plugAfter(300);
        every(700);
    }
    platform::ModuleHandle pluginModule = platform::loadLibrary(pluginPath.c_str());
    auto registered = reinterpret_cast<StandInRegisteredPluginFunction>(
        platform::resolveSymbol(host, STANDIN_HOST_REGISTERED_PLUGIN));
    CapturePlugin* plugin = registered != nullptr ? registered() : nullptr;
    if (pluginModule == nullptr || plugin == nullptr) {
        fail("cannot load the plugin %s", pluginPath.c_str());
        return EXIT_SETUP;
    }
    if (!osutil::makeDirectory(options.out.c_str())) {
        fail("cannot create the directory %s", options.out.c_str());
        plugin->destroy(1);
        return EXIT_SETUP;
    }
    session.images.resize(static_cast<size_t>(options.count) * 300 * 428);

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const int result = capture(plugin);
    plugin->destroy(1);

    int saved = 0;
    {
        std::lock_guard<std::mutex> guard(session.mutex);
        saved = session.saved;
    }
    if (saved > 0 && !writeContactSheet(saved))
        fail("cannot write %s/contact-sheet.png", options.out.c_str());
    else if (saved > 0)
        say("saved %s/contact-sheet.png", options.out.c_str());
    const double seconds = elapsedSeconds();
    if (!options.quiet && (saved > 0 || result == EXIT_DONE))
        printf("%d image%s in %.2f s (%.2f images per second)\n", saved, saved == 1 ? "" : "s",
               seconds, seconds > 0 ? saved / seconds : 0.0);

    platform::freeLibrary(pluginModule);
    platform::freeLibrary(simulator);
    platform::freeLibrary(host);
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
