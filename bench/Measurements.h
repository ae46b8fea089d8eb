// The measurements behind scripts/bench, shared by the Google Benchmark
// program (native) and the plain program that runs under Wine.
#ifndef CERTIS_BENCH_MEASUREMENTS_H
#define CERTIS_BENCH_MEASUREMENTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

// Loads the simulated reader (set to deliver images at once); false if it is
// missing. Call once before any measurement.
bool setUp();

// Nanoseconds per image through the plugin's capture loop, timed on the
// capture thread between two images `images` apart.
double pluginNsPerImage(size_t images);

// The same with the trace on (CERTIS_TRACE naming a file of the build's),
// over at most tracedImages images, which keep the file well below its
// limit; negative if the trace did not open.
const size_t tracedImages = 20000;
double tracedPluginNsPerImage(size_t images);

// Nanoseconds per image for a plain loop that makes the same probe,
// acquisition and three callback calls directly, with nothing in between.
double baselineNsPerImage(size_t images);

// The same baseline with each call made as the plugin makes it, through
// foreign::call: on 32-bit Windows the thunk that keeps the stack for either
// calling convention, elsewhere the plain call.
double thunkBaselineNsPerImage(size_t images);

// Heap allocations (operator new, and malloc where it can be counted) per
// image over `images` images through the plugin.
double allocationsPerImage(size_t images);

struct IdleCost {
    double cpuMs;           // process CPU time over the period; negative if unknown
    double probesPerSecond; // presence probes the loop made
};
// An initialized plugin, reader plugged in, no capture, for `seconds`.
IdleCost idleCost(double seconds);

// An initialized plugin capturing on a reader that is absent (`absent`), or
// present but failing every acquisition, for `seconds`: process CPU time in
// milliseconds, negative where the platform keeps no count.
double failingCaptureCpuMs(bool absent, double seconds);

struct Latency {
    double p50Ms, p99Ms;
};
Latency finalizeIdleLatency(int runs);
// A bare thread start and join, with a body that returns at once: what
// finalize while idle cannot go below, since it joins the capture thread.
Latency threadStartJoinLatency(int runs);
Latency finalizeAcquiringLatency(int runs);
// finalize while the reader holds the loop in a presence probe that does not
// return: answered once CAP_STUCK_READER_MS has passed.
Latency finalizeStuckLatency(int runs);
// stopCapture while an acquisition waits, on a reader that honours the abort
// or on one that ignores every abort.
Latency stopCaptureAcquiringLatency(int runs, bool readerIgnoresAborts);
// startCapture, initialize, shortName and an unsupported slot, called again
// and again while another thread's stopCapture is inside a reader abort that
// lasts `abortMs`.
Latency slotsDuringSlowAbortLatency(int runs, uint32_t abortMs);
Latency startToAcquisitionLatency(int runs);
Latency plugToEventLatency(int runs);
Latency destroyLatency(int runs);

// Every measurement above at its standard size, as `name: value` lines with
// `prefix` before each name.
std::vector<std::string> fullTable(const std::string& prefix, bool withPerImage);

} // namespace bench

#endif
