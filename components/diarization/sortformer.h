// The in-process streaming speaker model: four speaker slots, run chunk by chunk through ONNX
// Runtime with a speaker cache and a FIFO of past frame embeddings fed back into every run, and
// the post-processing that turns its probabilities into speaker segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "diarization/audio.h"
#include "diarization/diar_types.h"
#include "onnx/onnx.h"

namespace vl::diar {

inline constexpr size_t kSpeakers = 4;
inline constexpr size_t kEmbeddingWidth = 512;
inline constexpr size_t kFramesPerModelFrame = 8;     // feature frames
inline constexpr size_t kSamplesPerModelFrame = 1280;  // 80 ms

// Metadata values above this are refused at load: they would let the window and cache
// arithmetic grow without bound (and real frame indices reach the compression's silence marker).
inline constexpr uint64_t kMaxMetadataFrames = 4096;

// The detector's thresholds and lengths (seconds for the four durations).
struct SegmentParams {
    float onset = 0.641f;
    float offset = 0.561f;
    float pad_onset = 0.229f;
    float pad_offset = 0.079f;
    float min_duration_on = 0.511f;
    float min_duration_off = 0.296f;
};

struct SortformerModel : SegmentParams {
    onnx::Session session;

    uint64_t chunk_len = 124;  // model frames per chunk; callers set 26 (live) or 124 (clip)
    uint64_t fifo_len = 124;
    uint64_t spkcache_len = 188;
    uint64_t right_context = 1;
    uint64_t median_window = 11;

    Matrix mel_filterbank = build_mel_filterbank();

    // Streaming state.
    Tensor3 spkcache{1, 0, kEmbeddingWidth};
    std::optional<Tensor3> spkcache_preds;  // [1, n, 4] once the cache first overflowed
    Tensor3 fifo{1, 0, kEmbeddingWidth};
    Tensor3 fifo_preds{1, 0, kSpeakers};
    std::vector<float> silence_emb_mean = std::vector<float>(kEmbeddingWidth, 0.0f);
    uint64_t silence_frame_count = 0;

    // Live use: samples not yet consumed by a step, and the position of the first of them.
    std::vector<float> pending_samples;
    uint64_t sample_offset = 0;
};

// Loads the model file; errors read "speaker-label model failed to load: {}".
Result<SortformerModel> load_sortformer_model(const std::filesystem::path& path);

// Empties the streaming state, the pending samples and the sample offset.
void reset_sortformer_state(SortformerModel& model);

// One chunk through the network: `chunk` is [1, F, 128], its first `valid_frames` frames real
// audio. Returns U x 4 probabilities, U = min(ceil(valid_frames / 8), chunk_len). On failure the
// streaming state is unchanged.
DiarResult<Matrix> sortformer_step(SortformerModel& model, const Tensor3& chunk, uint64_t valid_frames);

inline DiarResult<Tensor3> compute_log_mel(const SortformerModel& model, std::span<const float> samples) {
    return compute_log_mel(model.mel_filterbank, samples);
}

// A whole clip: chunk_len 124, state reset, windows every 992 feature frames (their features
// computed window by window), segments cut to the clip's length.
DiarResult<std::vector<SpeakerSegment>> sortformer_diarize_clip(SortformerModel& model, std::span<const float> samples);

// Live use. begin sets chunk_len 26 and resets; push appends captured samples and steps every full
// window, returning the new segments in samples since the reset; flush runs what remains once.
void sortformer_live_begin(SortformerModel& model);
DiarResult<std::vector<SpeakerSegment>> sortformer_live_push(SortformerModel& model, std::span<const float> samples);
DiarResult<std::vector<SpeakerSegment>> sortformer_live_flush(SortformerModel& model);
// How far labels trail the received audio: (chunk_len + right_context) x 0.08 x 16000 in f32,
// truncated (34 559 with the defaults).
uint64_t sortformer_live_lag(const SortformerModel& model);

// Probabilities to segments.
uint64_t seconds_to_samples(float seconds);
Matrix median_filter_probs(const Matrix& probs, uint64_t window);
std::vector<SpeakerSegment> probs_to_segments(const SegmentParams& params, const Matrix& probs);

// Streaming state. update_speaker_cache expects the contract sortformer_step checks: 4 prediction
// columns, 512-wide embeddings, at least n + m + U prediction rows and U embedding rows.
Matrix update_speaker_cache(SortformerModel& model, const Tensor3& preds, const Tensor3& embs, size_t n, size_t m,
                            size_t k);
Tensor3 append_frames(const Tensor3& a, const Tensor3& b);
Matrix append_rows(const Matrix& a, const Matrix& b);
void update_silence_profile(SortformerModel& model, const Tensor3& pop_embs, const Tensor3& pop_preds);
void compress_speaker_cache(SortformerModel& model);
Matrix boost_top_scores(Matrix scores, size_t count, float scale);

}  // namespace vl::diar
