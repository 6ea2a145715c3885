// Whisper transcription through whisper.cpp: one buffer of 16 kHz mono audio at a time.
// (Named whisper_engine so that it never shadows whisper.cpp's own <whisper.h>.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct whisper_context;

namespace vl {

// The Whisper kind of a loaded speech engine.
struct WhisperEngine {
    std::optional<std::string> language;       // the model's only language, when it has one
    std::shared_ptr<whisper_context> context;  // freed when the last holder lets it go
    bool liveAllowed = false;
};

// One timed piece of a transcript (a word in word mode); seconds from the buffer's start.
struct WhisperPiece {
    std::string text;
    float start = 0;
    float end = 0;
};

struct WhisperResult {
    std::string text;
    std::vector<WhisperPiece> pieces;  // filled only in word mode
};

// The most samples one call takes, and the text of a longer buffer.
inline constexpr size_t whisper_max_samples = INT32_MAX;
inline constexpr std::string_view whisper_too_long_text = "whisper decode: the audio is too long for one call";

// Buffers shorter than this are lengthened with silence (1.125 s at 16 kHz).
inline constexpr size_t whisper_min_samples = 18000;

// Loads a whisper.cpp model with the engine's context parameters (CPU only). Refuses a file
// that ends before its weights, which whisper.cpp would take for an empty model.
Result<std::shared_ptr<whisper_context>> load_whisper_context(const std::filesystem::path& model_path);

Result<WhisperResult> whisper_transcribe(const WhisperEngine& engine, const float* samples, size_t count,
                                         const std::optional<std::string>& language, bool word_mode);

// The clip transcriber of clip-mode sessions: word mode off, the text only.
Result<std::string> run_whisper_clip(const WhisperEngine& engine, const std::optional<std::string>& language,
                                     const float* samples, size_t count);

// The pieces of whisper_transcribe, open for tests.
namespace whisper_detail {

// Processors reported by the system (0: unknown), capped at 8 in word mode and 4 otherwise.
int thread_count(unsigned processors, bool word_mode);
// The engine's language, else the call's, cut at its first '-' and lower-cased (ASCII); "auto"
// when neither has one. A language with a NUL inside is refused.
Result<std::string> language(const std::optional<std::string>& engine_language,
                             const std::optional<std::string>& call_language);
// The text of a non-zero result of whisper_full_with_state, after "whisper decode: ".
std::string decode_error_text(int code);

struct Segment {
    std::string text;  // as whisper.cpp gave it
    int64_t t0 = 0;    // hundredths of a second
    int64_t t1 = 0;
};
// Joins the trimmed non-empty texts; in word mode one piece each, its times clamped into
// the audio's `seconds`.
WhisperResult gather(const std::vector<Segment>& segments, bool word_mode, double seconds);

}  // namespace whisper_detail

}  // namespace vl
