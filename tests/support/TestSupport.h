// Shared helpers for the tests: a recorder for the host callbacks, a holder
// of a plugin object, and the fixtures the benchmarks share with them
// (fixtures/: the build's artefacts, the simulated reader, waits).
#ifndef CERTIS_TESTS_SUPPORT_TESTSUPPORT_H
#define CERTIS_TESTS_SUPPORT_TESTSUPPORT_H

#include "contract/CapturePlugin.h"
#include "fixtures/Artefacts.h"
#include "fixtures/SimulatedReader.h"
#include "fixtures/Waits.h"
#include "plugin/CertisAdapter.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One callback the plugin made.
struct Event {
    enum Kind { Plug, Status, Image } kind;
    int code; // event code; 0 for images
    const char* sensorId;
    int width, height, xResolution, yResolution;
    const unsigned char* image;
    unsigned char firstPixel;
    std::thread::id thread;
};

// Records every callback. The callbacks carry no context, so one recorder is
// current at a time. A hook set with setOnEvent runs inside the callback,
// with no lock held, before the event is recorded.
class Recorder {
  public:
    Recorder();
    ~Recorder();

    static void CAP_CALLBACK plug(const char* id, int event);
    static void CAP_CALLBACK status(const char* id, int event);
    static void CAP_CALLBACK image(const char* id, int width, int height,
                                   const unsigned char* pixels, int xResolution, int yResolution);

    std::vector<Event> events() const;
    // The codes seen so far, images as 0, in order.
    std::vector<int> codes() const;
    size_t count(Event::Kind kind, int code = -1) const;
    // Waits up to `timeoutMs` for `predicate` over the events.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& predicate,
                 unsigned timeoutMs = hangGuardMs) const;
    bool waitForCount(Event::Kind kind, int code, size_t atLeast,
                      unsigned timeoutMs = hangGuardMs) const;
    void clear();
    void setOnEvent(std::function<void(const Event&)> hook);

  private:
    std::function<void(const Event&)> onEvent;
    void add(const Event& event);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> recorded;
};

// A plugin object destroyed through slot 0 when the holder goes.
struct PluginHolder {
    CapturePlugin* plugin;
    explicit PluginHolder(CapturePlugin* p) : plugin(p) {}
    ~PluginHolder() {
        if (plugin != nullptr)
            plugin->destroy(1);
    }
    CapturePlugin* operator->() const { return plugin; }
    CapturePlugin* release() {
        CapturePlugin* p = plugin;
        plugin = nullptr;
        return p;
    }
};

#if defined(CERTIS_TEST_SEAMS)
// For its life, every wait and bound of the plugin lasts its constant divided
// by `divisor` (CertisAdapter::scaleWaitsForTesting), so that a test of a
// bound waits a twentieth of it; one test checks the constants themselves
// (EveryWaitAsksForItsConstant).
class ScaledWaits {
  public:
    static constexpr uint32_t defaultDivisor = 20;
    explicit ScaledWaits(uint32_t divisor = defaultDivisor) : divisor(divisor) {
        CertisAdapter::scaleWaitsForTesting(divisor);
    }
    ~ScaledWaits() { CertisAdapter::scaleWaitsForTesting(1); }
    ScaledWaits(const ScaledWaits&) = delete;
    ScaledWaits& operator=(const ScaledWaits&) = delete;

    // What `constant` lasts meanwhile.
    uint32_t operator()(uint32_t constant) const {
        return constant / divisor != 0 ? constant / divisor : 1;
    }

  private:
    uint32_t divisor;
};

#endif

// The process's thread count once it has stopped falling: a joined thread
// can stay listed by the system for a moment after the join has returned.
long settledThreadCount();

} // namespace testing_support

#endif
