// Which speech engine and model to use, and loading them into a SpeechEngine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/event_target.h"
#include "speech-engine/speech_engine.h"
#include "stt/whisper_engine.h"

namespace vl {


struct VibeVoiceSession;
struct VibeVoiceEngine {
    std::shared_ptr<VibeVoiceSession> session;
    bool liveAllowed = false;
};

// The loaded engine, one of three kinds; dropping it releases the model, context or session.
using SpeechEngine = std::variant<EngineModel, WhisperEngine, VibeVoiceEngine>;

// Whether the engine may caption live (the engine library always may).
bool live_allowed(const SpeechEngine& engine);

// Speed ratio below which a model may caption live.
inline constexpr double live_speed_limit = 0.8;
// Available physical memory VibeVoice needs.
inline constexpr uint64_t vibevoice_memory_needed = 6ull * 1024 * 1024 * 1024;

// Loads a VibeVoice pack from its manifest with the language-model runtime folder, on the
// graphics card when asked and able.
using VibeVoicePackLoader = std::function<Result<VibeVoiceSession>(
    const std::filesystem::path& manifest, const std::filesystem::path& runtime_dir, bool gpu)>;

struct EngineLoadOptions {
    // Monotonic seconds, for the speed check; steady_clock when empty.
    std::function<double()> clock;
    // Available physical memory in bytes; /proc/meminfo when empty.
    std::function<Result<uint64_t>()> available_memory;
    // Receives "stt:notice" and "vibevoice:hardware"; none are sent when null.
    EventTarget* events = nullptr;
    // load_vibevoice_pack when empty.
    VibeVoicePackLoader load_vibevoice;
    // Set to true when a load fails because the engine library itself did not open (a missing,
    // broken or too old file): then no model is to blame.
    bool* library_failed = nullptr;
};

inline constexpr std::string_view vibevoice_gpu_failed_notice =
    "The graphics card could not load VibeVoice. Trying the processor instead.";

Result<SpeechEngine> load_speech_engine(const std::filesystem::path& dll, const std::filesystem::path& model,
                                        const EngineLoadOptions& options = {});

// The speed check of a loaded VibeVoice session on the processor: calibrate over the
// little-endian samples of "calibration.f32" in `pack_dir`, timed with `clock`.
Result<double> vibevoice_speed_check(VibeVoiceSession& session, const std::filesystem::path& pack_dir,
                                     const std::function<double()>& clock);

// The speed check of a whisper model: the ratio of the timed run's wall-clock seconds to the
// ten seconds of "calibration.f32" in `model_dir`, or why there is none.
Result<double> whisper_speed_check(const WhisperEngine& engine, const std::filesystem::path& model_dir,
                                   const std::function<double()>& clock);
// The diagnostic line of a speed check (without the "[whisper] " tag).
std::string speed_check_line(const Result<double>& outcome, bool allowed);

// "MemAvailable" of /proc/meminfo in bytes.
Result<uint64_t> available_memory_bytes();
Result<uint64_t> parse_meminfo_available(std::string_view meminfo);

}  // namespace vl
