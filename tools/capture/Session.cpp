#include "tools/capture/Session.h"

#include "tools/capture/ImageFiles.h"
#include "tools/capture/Messages.h"
#include "tools/capture/PngWriter.h"

#include <string.h>

#include <string>

namespace capturetool {

Session session;
std::atomic<bool> interrupted{false};

void onInterrupt(int) {
    interrupted = true;
}

namespace {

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

} // namespace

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

} // namespace capturetool
