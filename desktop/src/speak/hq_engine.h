// The higher-quality voice as loaded from its pack: configuration, indexer, the four model
// sessions, the voice styles read so far and the state of its noise generator.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "onnx/onnx.h"
#include "speak/hq_files.h"

namespace vl {

struct HqEngine {
    std::filesystem::path pack_dir;
    UnicodeIndexer indexer;
    onnx::Session duration_predictor;
    onnx::Session text_encoder;
    onnx::Session vector_estimator;
    onnx::Session vocoder;
    std::map<std::string, VoiceStyle, std::less<>> styles;  // filled by read_voice_style
    uint32_t sample_rate = 0;
    uint64_t chunk_samples = 1;    // audio samples per latent frame, at least 1
    uint64_t latent_channels = 0;  // channels of one latent frame
    uint64_t noise_state = 0;      // advanced by every synthesis
};

// The voice speaks 1.05 times as fast as its duration predictor says.
inline constexpr float hq_speed = 1.05f;
// The longest chunk the speak worker sends is 300 characters; no sane voice speaks it for a
// minute, and a longer predicted duration fails the chunk.
inline constexpr float hq_longest_chunk_seconds = 60.0f;

// The spoken length in samples of `seconds` of predicted duration: sample_rate × (seconds ÷
// 1.05) in single precision, truncated; 0 for NaN or a negative length.
uint64_t hq_sample_count(uint32_t sample_rate, float seconds);

// Intra-op threads of the voice's sessions: the reported processor count, at most 4; 4 when the
// count is unknown (0).
unsigned voice_thread_count(unsigned processors);

// Opens "<pack_dir>/<file_name>" with `intra_op_threads` threads and one inter-op thread.
// "loading {path}: File at `{path}` does not exist", "loading {path}: not a regular file" (a FIFO or
// device is never opened) or "loading {path}: {runtime's error}".
Result<onnx::Session> load_voice_session(unsigned intra_op_threads, const std::filesystem::path& pack_dir,
                                         std::string_view file_name);

// Milliseconds since the Unix epoch, truncated; 0 for a time before it.
uint64_t unix_time_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `count` values of 1.0.
std::vector<float> ones_mask(size_t count);

// Loads the voice from a pack folder: "tts.json" ("parsing tts.json: ..."), "unicode_indexer.json"
// ("parsing unicode_indexer.json: ..."), then the duration predictor, text encoder, vector
// estimator and vocoder sessions in that order. A file that cannot be read (also one that is not a
// regular file, or larger than its kind of file can be) fails with the system's or that text; a
// sample rate outside 8000 to 192000 Hz, or latent sizes that would give a chunk of the longest
// duration more than 2^24 values, fail with "parsing tts.json: ...". On any failure the sessions
// already opened are released. The noise generator starts from unix_time_ms() XOR
// 0x9E3779B97F4A7C15.
Result<HqEngine> load_hq_engine(const std::filesystem::path& pack_dir, unsigned intra_op_threads);

// Reads "voice_<name>.json" (at most 4 MiB) into `styles` unless it is there already. "reading {path}: ...",
// "parsing {path}: ..." or the style check's text; the table is unchanged on failure.
Result<> read_voice_style(HqEngine& engine, std::string_view name);

// `count` standard normal values (Box-Muller over two xorshift64* draws each), advancing `state`.
std::vector<float> gaussian_noise(uint64_t& state, size_t count);

}  // namespace vl
