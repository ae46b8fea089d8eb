#include "tools/capture/CaptureRun.h"

#include "library/CertisApi.h"
#include "osutil/Files.h"
#include "platform/Module.h"
#include "tools/capture/Arguments.h"
#include "tools/capture/CrashReport.h"
#include "tools/capture/Messages.h"
#include "tools/capture/Session.h"
#include "tools/capture/ShutdownWatch.h"
#include "tools/common/Sentences.h"
#include "tools/common/Simulated.h"

#include <stdio.h>

#include <string>

namespace capturetool {

namespace {

// How long the plugin may take to stop and shut down once a run has ended:
// after a time limit a second, so that the tool ends within a second of it
// whatever the reader does; otherwise longer, for a reader that is slow to
// abort. Past it, a call into the reader is stuck, and the tool ends without
// unloading anything.
const unsigned shutdownAfterTimeoutMs = 1000;
const unsigned shutdownMs = 10000;

// "no reader within 2 s", with the reader calls under way where the trace
// shows them.
void failWithin(const char* what, double seconds, const char* question) {
    char head[128];
    snprintf(head, sizeof head, "no %s within %g s%s", what, seconds, question);
    fail("%s",
         (session.options.trace.empty() ? std::string(head) : withClause(head, callsUnderWay()))
             .c_str());
}

} // namespace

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
            failWithin("reader", options.timeoutSeconds, "; is it plugged in?");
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
                failWithin("image", options.timeoutSeconds, "");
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
                 session.oddImages == 1 ? "" : "s", CERTIS_IMAGE_WIDTH, CERTIS_IMAGE_HEIGHT);
    }
    if (interrupted) {
        fail("interrupted; the capture was stopped");
        result = EXIT_INTERRUPTED;
    }
    return result;
}

} // namespace capturetool
