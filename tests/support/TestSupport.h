// Shared helpers for the tests: where the built artefacts are, modules loaded
// by path, the simulated reader's control functions, and a recorder for the
// host callbacks.
#ifndef CERTIS_TESTS_SUPPORT_TESTSUPPORT_H
#define CERTIS_TESTS_SUPPORT_TESTSUPPORT_H

#include "contract/CapturePlugin.h"
#include "platform/Module.h"
#include "plugin/CertisAdapter.h"
#include "standins/reader/CertisSimulator.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A time limit against hangs, long enough for anything the plugin does
// between two idle pauses and then some: the default of every wait below.
constexpr unsigned hangGuardMs = 5000 + 3 * CAP_IDLE_PAUSE_MS;

// Path of a built artefact below the bin folder, given with '/' separators,
// in UTF-8. Aborts the program when it cannot read its own path.
std::string artefactPath(const std::string& relative);

// A module loaded by path for the life of the object.
class LoadedModule {
  public:
    LoadedModule() = default;
    explicit LoadedModule(const std::string& path) { load(path); }
    ~LoadedModule() { unload(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool load(const std::string& path);
    void unload();
    platform::ModuleHandle handle() const { return module; }
    template <typename T> T symbol(const char* name) const {
        return reinterpret_cast<T>(platform::resolveSymbol(module, name));
    }

  private:
    platform::ModuleHandle module = nullptr;
};

// The simulated reader, loaded by path so that the plugin's load by file name
// finds this very copy. Reset on load.
class Simulator {
  public:
    explicit Simulator(const char* variant = "standard");
    bool loaded() const { return module.handle() != nullptr; }
    platform::ModuleHandle handle() const { return module.handle(); }

    CertisSimResetFunction reset = nullptr;
    CertisSimSetPluggedFunction setPlugged = nullptr;
    CertisSimPlugAfterFunction plugAfter = nullptr;
    CertisSimSetPresentCodeFunction setPresentCode = nullptr;
    CertisSimPlaceFingerFunction placeFinger = nullptr;
    CertisSimPlaceFingerAfterFunction placeFingerAfter = nullptr;
    CertisSimPlaceFingerEveryFunction placeFingerEvery = nullptr;
    CertisSimSetInstantFunction setInstant = nullptr;
    CertisSimFailNextFunction failNext = nullptr;
    CertisSimBlockNextAcquisitionFunction blockNextAcquisition = nullptr;
    CertisSimHoldNextFunction holdNext = nullptr;
    CertisSimWaitForHoldFunction waitForHold = nullptr;
    CertisSimReleaseHoldFunction releaseHold = nullptr;
    CertisSimReportSizeNextFunction reportSizeNext = nullptr;
    CertisSimCallCountFunction callCount = nullptr;
    CertisSimViolationsFunction violations = nullptr;
    CertisSimIgnoredAbortsFunction ignoredAborts = nullptr;
    CertisSimImagesReturnedFunction imagesReturned = nullptr;
    CertisSimWaitForAcquisitionFunction waitForAcquisition = nullptr;
    CertisSimLastFingerprintArgumentsFunction lastFingerprintArguments = nullptr;
    CertisSimSetSeedFunction setSeed = nullptr;
    CertisSimSetBehaviourFunction setBehaviour = nullptr;

  private:
    LoadedModule module;
};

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

// A time limit against hangs, stretched by CERTIS_TIMEOUT_SCALE for slow
// runs (valgrind).
unsigned scaledTimeoutMs(unsigned timeoutMs);

// Milliseconds on a monotonic clock.
double nowMs();

// The process's thread count once it has stopped falling: a joined thread
// can stay listed by the system for a moment after the join has returned.
long settledThreadCount();

// Polls `done` every millisecond until it holds or `timeoutMs` (scaled)
// have passed; returns whether it holds.
bool waitUntil(const std::function<bool()>& done, unsigned timeoutMs = hangGuardMs);

} // namespace testing_support

#endif
