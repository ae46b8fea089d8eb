#include "tests/support/TestSupport.h"
#include "osutil/Files.h"
#include "osutil/Resources.h"
#include "platform/Time.h"

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>

namespace testing_support {

namespace {
std::mutex currentMutex;
Recorder* current = nullptr;

Recorder* currentRecorder() {
    std::lock_guard<std::mutex> guard(currentMutex);
    return current;
}
} // namespace

Recorder::Recorder() {
    std::lock_guard<std::mutex> guard(currentMutex);
    current = this;
}

Recorder::~Recorder() {
    std::lock_guard<std::mutex> guard(currentMutex);
    if (current == this)
        current = nullptr;
}

void Recorder::add(const Event& event) {
    std::function<void(const Event&)> hook;
    {
        std::lock_guard<std::mutex> guard(mutex);
        hook = onEvent;
    }
    // The hook runs first, so that whoever waits for this event also sees
    // what the hook did.
    if (hook)
        hook(event);
    {
        std::lock_guard<std::mutex> guard(mutex);
        recorded.push_back(event);
    }
    changed.notify_all();
}

void Recorder::setOnEvent(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> guard(mutex);
    onEvent = std::move(hook);
}

void Recorder::plug(const char* id, int code) {
    if (Recorder* r = currentRecorder())
        r->add(Event{Event::Plug, code, id, 0, 0, 0, 0, nullptr, 0, std::this_thread::get_id()});
}

void Recorder::status(const char* id, int code) {
    if (Recorder* r = currentRecorder())
        r->add(Event{Event::Status, code, id, 0, 0, 0, 0, nullptr, 0, std::this_thread::get_id()});
}

void Recorder::image(const char* id, int width, int height, const unsigned char* pixels,
                     int xResolution, int yResolution) {
    if (Recorder* r = currentRecorder())
        r->add(Event{Event::Image, 0, id, width, height, xResolution, yResolution, pixels,
                     pixels != nullptr ? pixels[0] : static_cast<unsigned char>(0),
                     std::this_thread::get_id()});
}

std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> guard(mutex);
    return recorded;
}

std::vector<int> Recorder::codes() const {
    std::vector<int> result;
    for (const Event& e : events())
        result.push_back(e.code);
    return result;
}

size_t Recorder::count(Event::Kind kind, int code) const {
    std::vector<Event> all = events();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Event& e) {
        return e.kind == kind && (code < 0 || e.code == code);
    }));
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
                       unsigned timeoutMs) const {
    std::unique_lock<std::mutex> guard(mutex);
    return changed.wait_for(guard, std::chrono::milliseconds(scaledTimeoutMs(timeoutMs)),
                            [&] { return predicate(recorded); });
}

bool Recorder::waitForCount(Event::Kind kind, int code, size_t atLeast, unsigned timeoutMs) const {
    return waitFor(
        [&](const std::vector<Event>& all) {
            size_t n = 0;
            for (const Event& e : all)
                n += (e.kind == kind && (code < 0 || e.code == code)) ? 1 : 0;
            return n >= atLeast;
        },
        timeoutMs);
}

void Recorder::clear() {
    std::lock_guard<std::mutex> guard(mutex);
    recorded.clear();
}

long settledThreadCount() {
    // A sanitizer's runtime starts a thread of its own along with the first
    // thread the program creates: have that happen before counting.
    static const bool started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)started;
    long count = osutil::threadCount();
    for (int i = 0; i < 50; ++i) {
        platform::sleepMs(2);
        const long again = osutil::threadCount();
        if (again == count)
            break;
        count = again;
    }
    return count;
}

} // namespace testing_support
