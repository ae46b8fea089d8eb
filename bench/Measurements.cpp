#include "bench/Measurements.h"

#include "fixtures/CountingAllocator.h"
#include "fixtures/SimulatedReader.h"
#include "fixtures/Waits.h"
#include "library/CertisApi.h"
#include "library/ForeignCall.h"
#include "osutil/Files.h"
#include "osutil/Processes.h"
#include "osutil/Resources.h"
#include "platform/Module.h"
#include "platform/Time.h"
#include "plugin/CertisAdapter.h"
#include "thread/Thread.h"
#include "trace/Trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

namespace bench {
namespace {

using testing_support::nowMs;
using testing_support::Simulator;

Simulator* simulator = nullptr;
const char* const id = "Certis";

// Marks for timing a run of images on whatever thread delivers them: the
// image callback records the clock at image `firstMark` and `lastMark`.
std::atomic<long> images{0};
long firstMark = 0, lastMark = 0;
std::atomic<bool> marked{false};
std::chrono::steady_clock::time_point firstTime, lastTime;
long firstAllocations = 0, lastAllocations = 0;

void CAP_CALLBACK onStatus(const char*, int) {}

void CAP_CALLBACK onImage(const char*, int, int, const unsigned char*, int, int) {
    const long n = images.load(std::memory_order_relaxed) + 1;
    images.store(n, std::memory_order_relaxed);
    if (n == firstMark) {
        firstAllocations = testing_support::heapCalls();
        firstTime = std::chrono::steady_clock::now();
    } else if (n == lastMark) {
        lastTime = std::chrono::steady_clock::now();
        lastAllocations = testing_support::heapCalls();
        marked.store(true, std::memory_order_release);
    }
}

void armMarks(size_t count) {
    images = 0;
    marked = false;
    firstMark = 1000; // past the warm-up
    lastMark = firstMark + static_cast<long>(count);
}

double markedNsPerImage() {
    return std::chrono::duration<double, std::nano>(lastTime - firstTime).count() /
           (lastMark - firstMark);
}

// Plug events, with the time of the last one.
std::atomic<int> plugEvents{0};
std::atomic<int> unplugEvents{0};
std::mutex lastPlugMutex;
double lastPlugMs = 0;

double lastPlugTime() {
    std::lock_guard<std::mutex> guard(lastPlugMutex);
    return lastPlugMs;
}

void CAP_CALLBACK onPlug(const char*, int event) {
    if (event == CAP_EVENT_PLUG) {
        {
            std::lock_guard<std::mutex> guard(lastPlugMutex);
            lastPlugMs = nowMs();
        }
        ++plugEvents;
    } else {
        ++unplugEvents;
    }
}

bool waitUntil(const std::function<bool()>& done, double timeoutMs = 10000) {
    const double start = nowMs();
    while (!done()) {
        if (nowMs() - start > timeoutMs)
            return false;
        platform::sleepMs(1);
    }
    return true;
}

Latency percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    if (n == 0)
        return {0, 0};
    const size_t p99 = static_cast<size_t>(std::ceil(0.99 * n)) - 1;
    return {samples[n / 2], samples[std::min(p99, n - 1)]};
}

// A new plugin, initialized, whose plug event has arrived.
CertisAdapter* watchingPlugin() {
    CertisAdapter* plugin = new CertisAdapter;
    const int before = plugEvents.load();
    plugin->initialize(&onPlug);
    waitUntil([&] { return plugEvents.load() > before; });
    return plugin;
}

// A new plugin, initialized and capturing, with an acquisition waiting.
CertisAdapter* acquiringPlugin() {
    CertisAdapter* plugin = new CertisAdapter;
    plugin->initialize(nullptr);
    plugin->startCapture(id, nullptr, nullptr, 0);
    simulator->waitForAcquisition(10000);
    return plugin;
}

std::minstd_rand pauses(2024);
uint32_t somePauseMs(uint32_t low, uint32_t high) {
    return low + pauses() % (high - low + 1);
}

void capturePluginRun(size_t count) {
    simulator->reset();
    simulator->setInstant(1);
    CertisAdapter* plugin = new CertisAdapter;
    plugin->initialize(nullptr);
    armMarks(count);
    plugin->startCapture(id, &onStatus, &onImage, 0);
    waitUntil([] { return marked.load(std::memory_order_acquire); }, 120000);
    plugin->destroy(1);
}

} // namespace

bool setUp() {
    simulator = new Simulator("standard");
    return simulator->loaded();
}

double pluginNsPerImage(size_t count) {
    capturePluginRun(count);
    return markedNsPerImage();
}

double tracedPluginNsPerImage(size_t count) {
    // A fresh file each time, far from its limit; closed again afterwards, so
    // that nothing else measured here is traced.
    std::string path;
    if (!osutil::besideExecutable("bench-trace.log", path))
        return -1;
    osutil::removeFile(path.c_str());
    osutil::setEnvironment(CAP_TRACE_VARIABLE, path.c_str());
    capturePluginRun(count);
    const bool traced = trace::on();
    trace::stop("the measurement is over");
    osutil::setEnvironment(CAP_TRACE_VARIABLE, "");
    osutil::removeFile(path.c_str());
    return traced ? markedNsPerImage() : -1;
}

namespace {

// The baseline's loop; with `throughThunk`, each of its calls goes through
// foreign::call, as the plugin makes them (on 32-bit Windows the thunk that
// keeps either convention's stack; elsewhere the plain call).
template <bool throughThunk> double baselineRun(size_t count) {
    simulator->reset();
    simulator->setInstant(1);
    auto getHeating = reinterpret_cast<CertisGetHeatingFunction>(
        platform::resolveSymbol(simulator->handle(), CERTIS_GET_HEATING_NAME));
    auto getFingerprint = reinterpret_cast<CertisGetFingerprintFunction>(
        platform::resolveSymbol(simulator->handle(), CERTIS_GET_FINGERPRINT_NAME));
    static unsigned char buffer[CERTIS_IMAGE_BYTES];
    // The same callbacks through pointers, as the plugin calls them.
    StatusCallback volatile status = &onStatus;
    ImageCallback volatile image = &onImage;
    armMarks(count);
    while (!marked.load(std::memory_order_acquire)) {
        int32_t heating = 0, size = CERTIS_IMAGE_BYTES;
        if constexpr (throughThunk) {
            foreign::call(getHeating, &heating);
            if (foreign::call(getFingerprint, buffer, &size, 0, 0, 0, 0, 0) == CERTIS_OK) {
                foreign::call(StatusCallback(status), id, CAP_EVENT_FINGER_DOWN);
                foreign::call(ImageCallback(image), id, CAP_IMAGE_WIDTH, CAP_IMAGE_HEIGHT, buffer,
                              CAP_IMAGE_RESOLUTION, CAP_IMAGE_RESOLUTION);
                foreign::call(StatusCallback(status), id, CAP_EVENT_FINGER_UP);
            }
        } else {
            getHeating(&heating);
            if (getFingerprint(buffer, &size, 0, 0, 0, 0, 0) == CERTIS_OK) {
                status(id, CAP_EVENT_FINGER_DOWN);
                image(id, CAP_IMAGE_WIDTH, CAP_IMAGE_HEIGHT, buffer, CAP_IMAGE_RESOLUTION,
                      CAP_IMAGE_RESOLUTION);
                status(id, CAP_EVENT_FINGER_UP);
            }
        }
    }
    return markedNsPerImage();
}

} // namespace

double baselineNsPerImage(size_t count) {
    return baselineRun<false>(count);
}

double thunkBaselineNsPerImage(size_t count) {
    return baselineRun<true>(count);
}

double allocationsPerImage(size_t count) {
    capturePluginRun(count);
    return static_cast<double>(lastAllocations - firstAllocations) / (lastMark - firstMark);
}

IdleCost idleCost(double seconds) {
    simulator->reset();
    CertisAdapter* plugin = new CertisAdapter;
    plugin->initialize(nullptr);
    platform::sleepMs(200);
    const double cpuStart = osutil::processCpuMs();
    const uint32_t probesStart = simulator->callCount(CERTIS_SIM_GET_HEATING);
    const double start = nowMs();
    platform::sleepMs(static_cast<uint32_t>(seconds * 1000));
    const double elapsed = nowMs() - start;
    const double cpuEnd = osutil::processCpuMs();
    const double cpu = cpuStart < 0 || cpuEnd < 0 ? -1.0 : cpuEnd - cpuStart;
    const uint32_t probes = simulator->callCount(CERTIS_SIM_GET_HEATING) - probesStart;
    plugin->destroy(1);
    return {cpu, probes / (elapsed / 1000.0)};
}

double failingCaptureCpuMs(bool absent, double seconds) {
    simulator->reset();
    if (absent)
        simulator->setPlugged(0);
    else
        simulator->failNext(CERTIS_SIM_GET_FINGERPRINT, 0xFFFFFFFFu, 0);
    CertisAdapter* plugin = new CertisAdapter;
    plugin->initialize(nullptr);
    plugin->startCapture(id, &onStatus, &onImage, 0);
    platform::sleepMs(200);
    const double cpuStart = osutil::processCpuMs();
    platform::sleepMs(static_cast<uint32_t>(seconds * 1000));
    const double cpuEnd = osutil::processCpuMs();
    plugin->destroy(1);
    return cpuStart < 0 || cpuEnd < 0 ? -1.0 : cpuEnd - cpuStart;
}

Latency finalizeIdleLatency(int runs) {
    std::vector<double> samples;
    simulator->reset();
    for (int i = 0; i < runs; ++i) {
        CertisAdapter* plugin = watchingPlugin();
        platform::sleepMs(somePauseMs(5, 50)); // somewhere in the idle pause
        const double start = nowMs();
        plugin->finalize();
        samples.push_back(nowMs() - start);
        plugin->destroy(1);
    }
    return percentiles(samples);
}

Latency threadStartJoinLatency(int runs) {
    struct Empty : Runnable {
        int run() override { return 0; }
    } body;
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        platform::sleepMs(somePauseMs(1, 5));
        const double start = nowMs();
        Thread thread(&body);
        thread.start();
        thread.join();
        samples.push_back(nowMs() - start);
    }
    return percentiles(samples);
}

Latency finalizeStuckLatency(int runs) {
    std::vector<double> samples;
    simulator->reset();
    for (int i = 0; i < runs; ++i) {
        CertisAdapter* plugin = watchingPlugin();
        simulator->holdNext(CERTIS_SIM_HOLD_PROBE);
        simulator->waitForHold(CERTIS_SIM_HOLD_PROBE, 10000);
        const uint32_t closed = simulator->callCount(CERTIS_SIM_CLOSE_DLL);
        const double start = nowMs();
        plugin->finalize();
        samples.push_back(nowMs() - start);
        // The capture thread releases the reader once it lets go.
        simulator->releaseHold(CERTIS_SIM_HOLD_PROBE);
        waitUntil([&] { return simulator->callCount(CERTIS_SIM_CLOSE_DLL) > closed; });
        plugin->destroy(1);
    }
    return percentiles(samples);
}

Latency finalizeAcquiringLatency(int runs) {
    std::vector<double> samples;
    simulator->reset();
    for (int i = 0; i < runs; ++i) {
        CertisAdapter* plugin = acquiringPlugin();
        platform::sleepMs(somePauseMs(1, 10));
        const double start = nowMs();
        plugin->finalize();
        samples.push_back(nowMs() - start);
        plugin->destroy(1);
    }
    return percentiles(samples);
}

Latency stopCaptureAcquiringLatency(int runs, bool readerIgnoresAborts) {
    std::vector<double> samples;
    simulator->reset();
    CertisAdapter* plugin = watchingPlugin();
    if (readerIgnoresAborts)
        simulator->failNext(CERTIS_SIM_ABORT, 0xFFFFFFFFu, 0);
    for (int i = 0; i < runs; ++i) {
        plugin->startCapture(id, &onStatus, &onImage, 0);
        simulator->waitForAcquisition(10000);
        platform::sleepMs(somePauseMs(1, 10));
        const double start = nowMs();
        plugin->stopCapture(id);
        samples.push_back(nowMs() - start);
        if (readerIgnoresAborts) {
            // The acquisition the stop could not end: a finger ends it.
            simulator->placeFinger();
            waitUntil([] { return simulator->waitForAcquisition(0) == 0; });
        }
    }
    simulator->failNext(CERTIS_SIM_ABORT, 0, 0);
    plugin->destroy(1);
    return percentiles(samples);
}

Latency slotsDuringSlowAbortLatency(int runs, uint32_t abortMs) {
    std::vector<double> samples;
    simulator->reset();
    CertisAdapter* plugin = watchingPlugin();
    for (int i = 0; i < runs; ++i) {
        plugin->startCapture(id, &onStatus, &onImage, 0);
        simulator->waitForAcquisition(10000);
        simulator->holdNext(CERTIS_SIM_HOLD_ABORT);
        std::thread stopper([plugin] { plugin->stopCapture(id); });
        simulator->waitForHold(CERTIS_SIM_HOLD_ABORT, 10000);
        // Every slot but a stop, again and again, while that abort lasts.
        const double end = nowMs() + abortMs;
        for (int call = 0; nowMs() < end; ++call) {
            const double start = nowMs();
            switch (call % 4) {
            case 0:
                plugin->startCapture(id, &onStatus, &onImage, 0);
                break;
            case 1:
                plugin->initialize(nullptr);
                break;
            case 2:
                plugin->shortName();
                break;
            default:
                plugin->reserved13(1, 2);
            }
            samples.push_back(nowMs() - start);
        }
        simulator->releaseHold(CERTIS_SIM_HOLD_ABORT);
        stopper.join();
        plugin->stopCapture(id);
    }
    plugin->destroy(1);
    return percentiles(samples);
}

Latency startToAcquisitionLatency(int runs) {
    std::vector<double> samples;
    simulator->reset();
    CertisAdapter* plugin = watchingPlugin();
    for (int i = 0; i < runs; ++i) {
        platform::sleepMs(somePauseMs(20, 60)); // the loop is in its pause
        const double start = nowMs();
        plugin->startCapture(id, nullptr, nullptr, 0);
        simulator->waitForAcquisition(10000);
        samples.push_back(nowMs() - start);
        plugin->stopCapture(id);
        waitUntil([] { return simulator->waitForAcquisition(0) == 0; });
    }
    plugin->destroy(1);
    return percentiles(samples);
}

Latency plugToEventLatency(int runs) {
    std::vector<double> samples;
    simulator->reset();
    CertisAdapter* plugin = watchingPlugin();
    for (int i = 0; i < runs; ++i) {
        const int unplugs = unplugEvents.load();
        simulator->setPlugged(0);
        waitUntil([&] { return unplugEvents.load() > unplugs; });
        platform::sleepMs(somePauseMs(0, 999));
        const int plugs = plugEvents.load();
        const double start = nowMs();
        simulator->setPlugged(1);
        waitUntil([&] { return plugEvents.load() > plugs; });
        samples.push_back(lastPlugTime() - start);
    }
    plugin->destroy(1);
    return percentiles(samples);
}

Latency destroyLatency(int runs) {
    std::vector<double> samples;
    simulator->reset();
    for (int i = 0; i < runs; ++i) {
        CertisAdapter* plugin = acquiringPlugin();
        const double start = nowMs();
        plugin->destroy(1);
        samples.push_back(nowMs() - start);
    }
    return percentiles(samples);
}

namespace {
std::string line(const std::string& name, double value, const char* format = "%.3f") {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return name + ": " + text;
}

// The step by which the process's CPU clock moves, found by spinning until
// it does: about a microsecond natively, 10 ms under Wine, which reads the
// count the system keeps in ticks. Negative when there is no count at all.
double cpuClockStepMs() {
    double step = 0;
    for (int round = 0; round < 3; ++round) {
        const double start = osutil::processCpuMs();
        if (start < 0)
            return -1.0;
        double now = start;
        const double deadline = nowMs() + 1000;
        while (now == start && nowMs() < deadline)
            now = osutil::processCpuMs();
        step = std::max(step, now - start);
    }
    return step;
}

// A CPU time, or "n/a" where the platform gives no figure: no count at all,
// or a count too coarse to tell the time from zero.
std::string cpuLine(const std::string& name, double milliseconds, double clockStepMs) {
    if (milliseconds < 0 || clockStepMs < 0 || (milliseconds < clockStepMs && clockStepMs > 1.0))
        return name + ": n/a";
    return line(name, milliseconds, "%.2f");
}

void addLatency(std::vector<std::string>& table, const std::string& name, Latency latency) {
    table.push_back(line(name + "_p50_ms", latency.p50Ms));
    table.push_back(line(name + "_p99_ms", latency.p99Ms));
}
} // namespace

std::vector<std::string> fullTable(const std::string& prefix, bool withPerImage) {
    std::vector<std::string> table;
    if (withPerImage) {
        double plugin = 1e30, baseline = 1e30, thunk = 1e30, traced = 1e30;
        for (int round = 0; round < 5; ++round) { // best of five, against noise
            plugin = std::min(plugin, pluginNsPerImage(100000));
            baseline = std::min(baseline, baselineNsPerImage(100000));
            thunk = std::min(thunk, thunkBaselineNsPerImage(100000));
            traced = std::min(traced, tracedPluginNsPerImage(tracedImages));
        }
        table.push_back(line(prefix + "plugin_ns_per_image", plugin, "%.1f"));
        table.push_back(line(prefix + "baseline_ns_per_image", baseline, "%.1f"));
        table.push_back(line(prefix + "plugin_baseline_ratio", plugin / baseline, "%.3f"));
        table.push_back(line(prefix + "thunk_baseline_ns_per_image", thunk, "%.1f"));
        table.push_back(line(prefix + "thunk_baseline_ratio", thunk / baseline, "%.3f"));
        table.push_back(line(prefix + "plugin_traced_ns_per_image", traced, "%.1f"));
        table.push_back(line(prefix + "trace_cost_ns_per_image", traced - plugin, "%.1f"));
    }
    table.push_back(line(prefix + "allocations_per_image", allocationsPerImage(20000), "%.4f"));
    const IdleCost idle = idleCost(10.0);
    const double clockStep = cpuClockStepMs();
    table.push_back(line(prefix + "cpu_clock_step_ms", clockStep, "%.4f"));
    table.push_back(cpuLine(prefix + "idle_cpu_ms_per_10s", idle.cpuMs, clockStep));
    table.push_back(cpuLine(prefix + "absent_reader_capture_cpu_ms_per_10s",
                            failingCaptureCpuMs(true, 10.0), clockStep));
    table.push_back(cpuLine(prefix + "failing_reader_capture_cpu_ms_per_10s",
                            failingCaptureCpuMs(false, 10.0), clockStep));
    table.push_back(line(prefix + "idle_probes_per_second", idle.probesPerSecond, "%.2f"));
    const Latency finalizeIdle = finalizeIdleLatency(50);
    const Latency threadStartJoin = threadStartJoinLatency(50);
    addLatency(table, prefix + "finalize_idle", finalizeIdle);
    addLatency(table, prefix + "thread_start_join", threadStartJoin);
    table.push_back(line(prefix + "finalize_idle_thread_ratio",
                         finalizeIdle.p50Ms / threadStartJoin.p50Ms, "%.2f"));
    addLatency(table, prefix + "finalize_acquiring", finalizeAcquiringLatency(50));
    const Latency stuck = finalizeStuckLatency(3);
    addLatency(table, prefix + "finalize_stuck_reader", stuck);
    table.push_back(line(prefix + "finalize_stuck_reader_bound_ratio",
                         stuck.p99Ms / CAP_STUCK_READER_MS, "%.3f"));
    addLatency(table, prefix + "stop_capture_acquiring", stopCaptureAcquiringLatency(50, false));
    addLatency(table, prefix + "stop_capture_aborts_ignored",
               stopCaptureAcquiringLatency(50, true));
    const Latency slots = slotsDuringSlowAbortLatency(2, 2000);
    table.push_back(line(prefix + "other_slots_during_2s_abort_p50_ms", slots.p50Ms, "%.4f"));
    table.push_back(line(prefix + "other_slots_during_2s_abort_p99_ms", slots.p99Ms, "%.4f"));
    addLatency(table, prefix + "start_to_acquisition", startToAcquisitionLatency(50));
    addLatency(table, prefix + "plug_to_event", plugToEventLatency(50));
    addLatency(table, prefix + "destroy_slot0", destroyLatency(50));
    return table;
}

} // namespace bench
