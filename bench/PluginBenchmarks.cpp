// Native benchmarks with Google Benchmark: the cost of one image through the
// plugin against a direct-call baseline, then the rest of the table.
#include "bench/Measurements.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

const size_t batch = 20000;
double pluginBest = 1e30;
double baselineBest = 1e30;
double thunkBest = 1e30;
double tracedBest = 1e30;

// Each iteration times one batch of images on the thread that delivers them,
// and keeps the best per-image figure for the table.
void perImage(benchmark::State& state, double (*measure)(size_t), double& best,
              size_t images = batch) {
    for (auto _ : state) {
        const double ns = measure(images);
        best = ns < best ? ns : best;
        state.SetIterationTime(ns * images / 1e9);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * images));
}

void PluginLoopPerImage(benchmark::State& state) {
    perImage(state, &bench::pluginNsPerImage, pluginBest);
}

void DirectCallBaselinePerImage(benchmark::State& state) {
    perImage(state, &bench::baselineNsPerImage, baselineBest);
}

// The baseline's calls made as the plugin makes them (foreign::call): here,
// with one calling convention, the plain call again.
void ThunkBaselinePerImage(benchmark::State& state) {
    perImage(state, &bench::thunkBaselineNsPerImage, thunkBest);
}

// The plugin's loop with the trace on, writing to a file.
void TracedPluginLoopPerImage(benchmark::State& state) {
    perImage(state, &bench::tracedPluginNsPerImage, tracedBest, bench::tracedImages);
}

BENCHMARK(PluginLoopPerImage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(DirectCallBaselinePerImage)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ThunkBaselinePerImage)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(TracedPluginLoopPerImage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!bench::setUp()) {
        fprintf(stderr, "bench: the simulated reader is missing\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printf("native.plugin_ns_per_image: %.1f\n", pluginBest);
    printf("native.baseline_ns_per_image: %.1f\n", baselineBest);
    printf("native.plugin_baseline_ratio: %.3f\n", pluginBest / baselineBest);
    printf("native.thunk_baseline_ns_per_image: %.1f\n", thunkBest);
    printf("native.thunk_baseline_ratio: %.3f\n", thunkBest / baselineBest);
    printf("native.plugin_traced_ns_per_image: %.1f\n", tracedBest);
    printf("native.trace_cost_ns_per_image: %.1f\n", tracedBest - pluginBest);
    for (const std::string& line : bench::fullTable("native.", false))
        printf("%s\n", line.c_str());
    return 0;
}
