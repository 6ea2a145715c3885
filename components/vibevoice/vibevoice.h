// The VibeVoice speech engine: a loaded pack (two ONNX audio front ends and a decoder language
// model) with the state of the one transcription it runs. Audio at 24000 Hz is queued, cut into
// overlapping windows, turned into embedding rows by the front ends and decoded into text with
// speaker labels, reported as transcript segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "llm-runtime/incremental_decoder.h"
#include "onnx/onnx.h"
#include "vibevoice/transcript_segment.h"

namespace vl {

namespace vibevoice {
inline constexpr uint32_t sample_rate = 24000;
inline constexpr size_t window_samples = 83200;       // given to the front ends at once
inline constexpr size_t hop_samples = 70400;          // consumed by a full window
inline constexpr uint64_t epoch_samples = 11520000;   // 480 s: the most audio one context holds
inline constexpr uint64_t context_reserve = 300;      // fewer free positions start a new epoch
inline constexpr int token_limit = 256;               // most tokens generated for one window
inline constexpr size_t frontend_rows = 26;
inline constexpr int32_t embedding_width = 1536;
inline constexpr int32_t vocabulary_size = 151936;
inline constexpr size_t piece_samples = 3840;         // 160 ms: the most audio queued per step
inline constexpr size_t calibration_samples = 240000; // 10 s

inline constexpr int32_t end_of_text_token = 151643;  // "<|endoftext|>"
inline constexpr int32_t audio_start_token = 151646;  // "<|object_ref_start|>"
inline constexpr int32_t audio_end_token = 151647;    // "<|object_ref_end|>"
inline constexpr int32_t text_end_token = 151665;     // "<|text_chunk_end|>"
}  // namespace vibevoice

// Seconds on a monotonic clock; measures each window's compute time.
using WindowClock = std::function<double()>;
double steady_seconds();

struct VibeVoiceSession {
    VibeVoiceSession(onnx::Session acoustic, onnx::Session semantic, IncrementalDecoder decoder, bool uses_gpu)
        : acoustic_frontend(std::move(acoustic)), semantic_frontend(std::move(semantic)),
          text_decoder(std::move(decoder)), uses_gpu(uses_gpu) {}

    onnx::Session acoustic_frontend;  // noise of 64 channels
    onnx::Session semantic_frontend;  // noise of 128 channels (zeros)
    IncrementalDecoder text_decoder;
    std::deque<float> pending_samples;  // mono, 24000 Hz, consumed from the front
    std::string custom_words;           // at most 4096 bytes, no NUL
    std::optional<uint32_t> carried_speaker;
    double audio_seconds = 0;    // since the last reset
    double compute_seconds = 0;  // wall time spent on windows since the last reset
    bool uses_gpu = false;       // the decoder runs with every layer on a graphics device
    uint64_t epoch_samples = 0;  // consumed since the current epoch began
    uint64_t total_samples = 0;  // consumed since the last reset
    uint64_t next_seq = 0;       // seq of the window being transcribed
    uint64_t noise_state = 7;    // the front-end noise generator
    uint32_t epoch = 0;          // decoder context restarts since the last reset
    bool finished = false;       // the transcription has ended; callers add no more audio
    WindowClock clock = steady_seconds;
};

// The instruction prompt, with the trimmed custom words when they are not blank, ending in a
// line feed.
std::string vibevoice_prompt(std::string_view custom_words);

// Restarts the decoder context with the instruction prompt; clears the carried speaker.
Result<> prefill_prompt(VibeVoiceSession& session);

// Starts a new transcription: refuses more than 4096 bytes or a NUL ("too many custom words",
// nothing changed); otherwise resets the session and prefills the prompt.
Result<> set_custom_words(VibeVoiceSession& session, std::string_view words);

// The speed check on the last ten seconds of `samples`: processing seconds per second of audio.
// Leaves the session reset, prefilled and without custom words.
Result<double> calibrate(VibeVoiceSession& session, std::span<const float> samples);

// Transcribes every window that is ready: with `final` false only full windows, with `final`
// true everything queued. Each window reports a partial segment per generated token and then
// its final segment; `on_segment` answering false ends with "transcription canceled" and sets
// `finished`. A window that fails stays queued.
Result<> vibevoice_step(VibeVoiceSession& session, bool final, const SegmentCallback& on_segment);

// The refusals callers make before queuing audio: "session already finished", "audio contains
// non-finite samples".
Result<> check_vibevoice_audio(const VibeVoiceSession& session, std::span<const float> samples);

// Queues `samples` in pieces of at most 3840, stepping (not final) after each piece; stops at the
// first failing step.
Result<> feed_vibevoice_samples(VibeVoiceSession& session, std::span<const float> samples,
                                const SegmentCallback& on_segment);

// Runs one front end on an 83200-sample window with noise of [1, 26, channels] and returns the
// 26 × 1536 values of "features" ("wrong frontend output shape" for any other shape).
Result<std::vector<float>> run_frontend(onnx::Session& frontend, std::span<const float> window,
                                        std::span<const float> noise, size_t channels);

// The noise of one window's acoustic front end, 26 × 64 values, advancing `state`.
std::vector<float> acoustic_noise(uint64_t& state);

// An ONNX Runtime session on folder/file with four intra-op threads and one inter-op thread.
Result<onnx::Session> open_onnx_session(const std::filesystem::path& folder, std::string_view file);

// Little-endian 32-bit floats, four bytes each; a trailing part of a sample is dropped.
std::vector<float> f32_from_le_bytes(std::span<const uint8_t> bytes);

// Loads the pack whose "vibevoice-manifest.json" is at `manifest_path`: checks the manifest,
// verifies every listed file by size and SHA-256, opens the front ends, binds the language-model
// runtime in `runtime_dir` and loads the decoder (on the graphics device when `gpu` and the
// runtime can), and returns the session with its prompt prefilled.
Result<VibeVoiceSession> load_vibevoice_pack(const std::filesystem::path& manifest_path,
                                             const std::filesystem::path& runtime_dir, bool gpu);

}  // namespace vl
