// What the host's callbacks share with certis-capture's main thread, and
// the callbacks themselves: they note the reader's events and copy the
// images, and the main thread prints and saves what they brought.
#ifndef CERTIS_TOOLS_CAPTURE_SESSION_H
#define CERTIS_TOOLS_CAPTURE_SESSION_H

#include "contract/CapturePlugin.h"
#include "library/CertisApi.h"
#include "tools/capture/Arguments.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace capturetool {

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

// One image's room: the reader's whole image.
const size_t slotBytes = CERTIS_IMAGE_BYTES;

extern Session session;
// Set by Ctrl-C (SIGINT) and SIGTERM, through onInterrupt.
extern std::atomic<bool> interrupted;

void onInterrupt(int);

// The callbacks the capture hands the plugin.
void CAP_CALLBACK onPlug(const char*, int event);
void CAP_CALLBACK onStatus(const char*, int event);
void CAP_CALLBACK onImage(const char*, int width, int height, const unsigned char* image,
                          int xResolution, int yResolution);

// Prints what the callbacks noted. Called with the session's lock held,
// which it lets go while it prints.
void printEventsLocked(std::unique_lock<std::mutex>& guard);

// Writes the images copied and not yet saved. Called with the session's lock
// held, which it lets go while it encodes and writes.
void saveImagesLocked(std::unique_lock<std::mutex>& guard);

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

} // namespace capturetool

#endif
