// Session costs: the per-chunk work of a streaming session beyond the engine's own feed call,
// custom-word matching against 1,000 words, a 10-minute file through the file job against the
// bare Whisper call, and the peak memory of a one-hour file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "audio-util/decode.h"
#include "audio-util/resample.h"
#include "stt/stt.h"
#include "stt/whisper_engine.h"
#include "tests/fixtures/audio/audio_fixtures.h"

namespace vl {
namespace {
namespace fs = std::filesystem;

class Discard : public EventTarget {
public:
    Result<> emit(std::string_view, std::string) override { return {}; }
};

std::vector<float> speech() {
    auto samples = fixture::read_f32_file(fs::path(ENGINE_FIXTURES) / "speech.f32");
    if (!samples) throw std::runtime_error(samples.error());
    return *samples;
}

EngineModel& standard_model() {
    static auto library = open_engine_library(ENGINE_LIBRARY);
    static auto model = load_engine_model(*library, fs::path(ENGINE_FIXTURES) / "standard.gguf");
    return *model;
}

std::vector<AudioChunk> chunks(const std::vector<float>& samples) {
    std::vector<AudioChunk> out;
    for (size_t i = 0; i + 2560 <= samples.size(); i += 2560) out.emplace_back(samples.begin() + i, samples.begin() + i + 2560);
    return out;
}

// The engine's feed call alone, per chunk.
void BM_EngineFeedOnly(benchmark::State& state) {
    auto pieces = chunks(speech());
    for (auto _ : state) {
        auto stream = begin_stream(standard_model(), std::nullopt);
        for (const AudioChunk& c : pieces) benchmark::DoNotOptimize(feed_stream(*stream, c.data(), c.size()));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * pieces.size()));
}
BENCHMARK(BM_EngineFeedOnly);

// A whole streaming session with custom words, per chunk: receive, feed, clean, match, emit.
void BM_StreamingSessionPerChunk(benchmark::State& state) {
    auto pieces = chunks(speech());
    Discard app;
    WorkerStatus status;
    for (auto _ : state) {
        auto channel = make_channel<AudioChunk>();
        for (const AudioChunk& c : pieces) (void)channel.sender.send(c);
        channel.sender.reset();
        auto stream = begin_stream(standard_model(), std::nullopt);
        StreamTextState text_state;
        CustomWordStream words({"Alpha", "Kubernetes", "Grafana"});
        std::optional<std::chrono::steady_clock::time_point> last;
        bool reported = false;
        StreamingSession session{app, channel.receiver, *stream, text_state, &words, last, nullptr, reported, status,
                                 nullptr, {}};
        run_streaming_session(session);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * pieces.size()));
}
BENCHMARK(BM_StreamingSessionPerChunk);

// Custom words: 1,000 words, a line of 20 tokens of which some nearly match.
void BM_CustomWords1000(benchmark::State& state) {
    std::mt19937 random(7);
    std::vector<std::string> list;
    for (int i = 0; i < 1000; ++i) {
        std::string w;
        int length = 4 + int(random() % 8);
        for (int k = 0; k < length; ++k) w += char('a' + random() % 26);
        w[0] = char(w[0] - 'a' + 'A');
        list.push_back(w);
    }
    CustomWords words(list);
    std::string line = "so we deployed " + list[10].substr(0, list[10].size() - 1) + "x on the cluster and then " +
                       list[500] + " said the dashboard in grafana was not showing the kubernetes pods yet";
    for (auto _ : state) benchmark::DoNotOptimize(words.apply(line));
    state.SetItemsProcessed(int64_t(state.iterations() * 20));  // tokens
}
BENCHMARK(BM_CustomWords1000);

// A long WAV made of the speech fixture repeated, written once.
fs::path long_file(int minutes) {
    fs::path path = fs::temp_directory_path() / ("velloran-stt-bench-" + std::to_string(minutes) + "min.wav");
    if (fs::exists(path)) return path;
    auto piece = speech();
    std::vector<float> all;
    while (all.size() < size_t(minutes) * 60 * 16000) all.insert(all.end(), piece.begin(), piece.end());
    all.resize(size_t(minutes) * 60 * 16000);
    if (auto written = fixture::write_wav(path, all, 16000, 1); !written) throw std::runtime_error(written.error());
    return path;
}

SpeechEngine& whisper_engine() {
    static SpeechEngine engine = [] {
        fs::path dir = fs::temp_directory_path() / "velloran-stt-bench-model";
        fs::create_directories(dir);
        fs::copy_file(fs::path(MODEL_FIXTURES) / "whisper-forced.bin", dir / "ggml-forced.bin",
                      fs::copy_options::overwrite_existing);
        auto loaded = load_speech_engine(ENGINE_LIBRARY, dir / "ggml-forced.bin");
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::move(*loaded);
    }();
    return engine;
}

// Whisper on the decoded 10-minute file, called directly.
void BM_WhisperDirect10Min(benchmark::State& state) {
    auto decoded = decode_audio_file(long_file(10));
    auto samples = resample_to_16k(std::move(decoded->samples), decoded->sample_rate);
    const auto& engine = std::get<WhisperEngine>(whisper_engine());
    for (auto _ : state) benchmark::DoNotOptimize(whisper_transcribe(engine, samples.data(), samples.size(), std::nullopt, true));
}
BENCHMARK(BM_WhisperDirect10Min)->Iterations(1)->Unit(benchmark::kSecond);

// The file job on the same file: decoding, resampling, Whisper, the result JSON and its events.
void BM_FileJobWhisper10Min(benchmark::State& state) {
    fs::path path = long_file(10);
    Discard app;
    WorkerStatus status;
    SpeakerLabelerCache labelers;
    for (auto _ : state)
        transcribe_file_job(app, status, whisper_engine(), labelers,
                            TranscribeFile{1, path.string(), std::nullopt, {}, std::nullopt});
}
BENCHMARK(BM_FileJobWhisper10Min)->Iterations(1)->Unit(benchmark::kSecond);

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A one-hour file through the engine-library job; the counter is the process's peak memory.
void BM_FileJobEngineOneHourPeakMemory(benchmark::State& state) {
    fs::path path = long_file(60);
    Discard app;
    WorkerStatus status;
    SpeakerLabelerCache labelers;
    SpeechEngine engine = [] {
        auto loaded = load_speech_engine(ENGINE_LIBRARY, fs::path(ENGINE_FIXTURES) / "standard.gguf");
        return std::move(*loaded);
    }();
    long before = peak_rss_kib();
    for (auto _ : state)
        transcribe_file_job(app, status, engine, labelers, TranscribeFile{1, path.string(), std::nullopt, {}, std::nullopt});
    state.counters["peak_MiB"] = double(peak_rss_kib()) / 1024;
    state.counters["peak_before_MiB"] = double(before) / 1024;
}
BENCHMARK(BM_FileJobEngineOneHourPeakMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vl

BENCHMARK_MAIN();
