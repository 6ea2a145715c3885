// Speaker-model costs: log-mel features per live window and per hour of audio (with the peak
// memory of the one-hour run), and one whole live step on the generated probe model against the
// 2.08 s of audio it covers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <numbers>

#include "diarization/sortformer.h"

using namespace vl::diar;

namespace {

std::vector<float> test_signal(size_t samples) {
    std::vector<float> x(samples);
    for (size_t i = 0; i < samples; ++i)
        x[i] = float(0.3 * std::sin(2.0 * std::numbers::pi * (300.0 + double(i % 48000) / 20.0) * double(i) / 16000.0));
    return x;
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void LogMelLiveWindow(benchmark::State& state) {
    const Matrix fb = build_mel_filterbank();
    const auto x = test_signal(34560);
    for (auto _ : state) {
        auto features = compute_log_mel(fb, x);
        benchmark::DoNotOptimize(features);
    }
    state.counters["windows_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(LogMelLiveWindow)->Unit(benchmark::kMicrosecond);

void LogMelOneHour(benchmark::State& state) {
    const Matrix fb = build_mel_filterbank();
    const auto x = test_signal(size_t(3600) * 16000);
    const double before = peak_rss_mib();
    for (auto _ : state) {
        auto features = compute_log_mel(fb, x);
        benchmark::DoNotOptimize(features);
        state.counters["frames"] = double(features->frames);
    }
    state.counters["input_MiB"] = double(x.size() * sizeof(float)) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["rss_growth_MiB"] = peak_rss_mib() - before;
}
BENCHMARK(LogMelOneHour)->Unit(benchmark::kMillisecond)->Iterations(1);

void LiveStepOnProbeModel(benchmark::State& state) {
    auto model = load_sortformer_model(std::string(VELLORAN_BINARY_DIR) + "/fixtures/diar/models/probe.onnx");
    if (!model) {
        state.SkipWithError(model.error().c_str());
        return;
    }
    const auto x = test_signal(33280 * 64);
    sortformer_live_begin(*model);
    (void)sortformer_live_push(*model, std::span(x).first(33280));  // the look-ahead of the first window
    size_t at = 33280;
    for (auto _ : state) {
        // One hop of new audio: exactly one step (features, run, state update, segments).
        if (at + 33280 > x.size()) at = 0;
        auto segments = sortformer_live_push(*model, std::span(x).subspan(at, 33280));
        at += 33280;
        benchmark::DoNotOptimize(segments);
    }
    state.counters["realtime_ratio"] = benchmark::Counter(double(state.iterations()) * 2.08,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(LiveStepOnProbeModel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
