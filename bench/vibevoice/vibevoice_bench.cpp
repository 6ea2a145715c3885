// Windows of the pack's speech recording through vibevoice_step. For each window: its wall time
// against the hop of 70400 samples (2.93 s), and the time inside the two runtimes: every
// llama.cpp call the decoder makes (timed through wrapped entry points) and every front-end run
// (timed by running the same two front ends on the same window and noise alone, the fastest of
// five runs, as their thread pools wake slowly after the decoder's turn). What remains is
// the engine's own share: copies, noise, UTF-8 and label scanning, bookkeeping.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "llm-runtime/llama_api.h"
#include "vibevoice/vibevoice.h"

namespace {

using namespace vl;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const LlmBackend* real = nullptr;
double llama_seconds = 0;

int32_t timed_decode(llama_context* ctx, llama_batch batch) {
    auto start = Clock::now();
    int32_t rc = real->llama_decode(ctx, batch);
    llama_seconds += seconds_since(start);
    return rc;
}

float* timed_logits(llama_context* ctx, int32_t i) {
    auto start = Clock::now();
    float* logits = real->llama_get_logits_ith(ctx, i);
    llama_seconds += seconds_since(start);
    return logits;
}

int32_t timed_piece(const llama_vocab* vocab, llama_token token, char* buf, int32_t length, int32_t lstrip,
                    bool special) {
    auto start = Clock::now();
    int32_t n = real->llama_token_to_piece(vocab, token, buf, length, lstrip, special);
    llama_seconds += seconds_since(start);
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::filesystem::path pack = PACK_DIR;
    auto backend = init_llm_backend(RUNTIME_DIR);
    if (!backend) return std::fprintf(stderr, "[vibevoice] %s\n", backend.error().c_str()), 1;
    real = backend->get();
    auto timed = std::make_shared<LlmBackend>(**backend);
    timed->llama_decode = timed_decode;
    timed->llama_get_logits_ith = timed_logits;
    timed->llama_token_to_piece = timed_piece;

    auto start = Clock::now();
    auto loaded = load_vibevoice_pack(pack / "vibevoice-manifest.json", RUNTIME_DIR, false);
    if (!loaded) return std::fprintf(stderr, "[vibevoice] %s\n", loaded.error().c_str()), 1;
    std::printf("pack load (hashing included): %.2f s\n", seconds_since(start));

    // The same session, its decoder on the timed entry points.
    start = Clock::now();
    auto model = load_llm_model(timed, pack / "decoder-q4_k_m.gguf", 0);
    std::printf("decoder load: %.2f s\n", seconds_since(start));
    auto decoder = model ? new_incremental_decoder(std::move(*model)) : std::unexpected(model.error());
    if (!decoder) return std::fprintf(stderr, "[vibevoice] %s\n", decoder.error().c_str()), 1;
    VibeVoiceSession s(std::move(loaded->acoustic_frontend), std::move(loaded->semantic_frontend),
                       std::move(*decoder), false);
    if (auto r = set_custom_words(s, ""); !r) return std::fprintf(stderr, "[vibevoice] %s\n", r.error().c_str()), 1;

    std::ifstream in(pack / "calibration.f32", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<float> speech = f32_from_le_bytes(bytes);
    const std::vector<float> window(speech.begin(), speech.begin() + vibevoice::window_samples);

    constexpr int windows = 12;
    std::vector<double> wall, outside_llama, inside_onnx;
    const SegmentCallback ignore = [](const TranscriptSegment&) { return true; };
    for (int i = 0; i < windows; ++i) {
        // The front ends alone on the same window and noise, for their share.
        uint64_t state = s.noise_state;
        std::vector<float> noise = acoustic_noise(state);
        std::vector<float> zeros(26 * 128, 0.0f);
        double fastest = 1e9;
        for (int repeat = 0; repeat < 5; ++repeat) {
            auto onnx_start = Clock::now();
            (void)run_frontend(s.acoustic_frontend, window, noise, 64);
            (void)run_frontend(s.semantic_frontend, window, zeros, 128);
            fastest = std::min(fastest, seconds_since(onnx_start));
        }
        inside_onnx.push_back(fastest);

        s.pending_samples.assign(window.begin(), window.end());
        llama_seconds = 0;
        auto step_start = Clock::now();
        if (auto r = vibevoice_step(s, false, ignore); !r)
            return std::fprintf(stderr, "[vibevoice] %s\n", r.error().c_str()), 1;
        wall.push_back(seconds_since(step_start));
        outside_llama.push_back(wall.back() - llama_seconds);
    }
    const double hop = double(vibevoice::hop_samples) / vibevoice::sample_rate;
    const double w = median(wall), rest = median(outside_llama), o = median(inside_onnx);
    std::printf("window: median %.3f s, fastest %.3f s over %d windows\n", w, *std::ranges::min_element(wall), windows);
    std::printf("window / hop (%.2f s): %.3f\n", hop, w / hop);
    // The front ends run alone may measure slower than inside the step: the share outside llama.cpp
    // bounds the share outside both runtimes from above.
    std::printf("outside llama.cpp: %.4f s (ONNX Runtime alone: %.4f s)\n", rest, o);
    std::printf("share outside llama.cpp: %.4f; outside both runtimes: %.4f\n", rest / w, std::max(0.0, rest - o) / w);
    return 0;
}
