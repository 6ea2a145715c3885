/*
 * Loads a speech engine from a model path and works out whether it is quick enough to caption
 * live. load_speech_engine routes by the model's file: the VibeVoice manifest, a whisper model, or
 * else the engine library. The first two loaders may time the engine on the "calibration.f32"
 * beside the model and keep the verdict in liveAllowed, which live_allowed later reads. A failed
 * speed check does not fail the load; it only turns live captions off.
 */
#include "stt/engines.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/diag.h"
#include "common/paths.h"
#include "common/process.h"
#include "common/text.h"
#include "core/events.h"
#include "core/settings.h"
#include "models/engine_files.h"
#include "models/llm_files.h"
#include "models/models.h"
#include "models/other_models.h"
#include "vibevoice/artifact.h"
#include "vibevoice/vibevoice.h"

namespace fs = std::filesystem;

namespace vl {
namespace {

// Rust-like debug text of a speed-check outcome: Ok(0.42) or Err("text").
std::string outcome_text(const Result<double>& outcome) {
    if (outcome) {
        std::string number = fmt::format("{}", *outcome);
        // fmt can print a whole double such as 2.0 as "2", so ".0" is added; "0.42" and "1e+20"
        // already read as floating point, and infinity or NaN stays as it is.
        if (std::isfinite(*outcome) && number.find_first_of(".e") == std::string::npos) number += ".0";
        return "Ok(" + number + ")";
    }
    std::string quoted;
    for (char c : outcome.error()) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return "Err(\"" + quoted + "\")";
}

void notify(const EngineLoadOptions& options, std::string_view name, const nlohmann::json& payload) {
    if (options.events) (void)emit_event(*options.events, name, payload);
}

// The settings file's `gpu`, unless LLM_GPU is exactly "0".
bool vibevoice_gpu_wish() {
    // Only this one value has an effect, and it can only turn the graphics card off; an unset
    // variable or any other text leaves the choice to the settings.
    const char* forced = std::getenv("LLM_GPU");
    if (forced && std::string_view(forced) == "0") return false;
    return read_settings_file().gpu.value_or(false);
}

Result<SpeechEngine> load_vibevoice(const fs::path& manifest, const EngineLoadOptions& options) {
    // Checked before the runtime is looked up or the pack loaded, so a machine short of memory is
    // turned away before the costly work. Exactly six gigabytes passes.
    auto memory = options.available_memory ? options.available_memory() : available_memory_bytes();
    if (!memory) return fail("Could not check available memory: " + memory.error());
    if (*memory < vibevoice_memory_needed)
        return fail("VibeVoice needs at least six gigabytes of available memory. Close other apps or choose a "
                    "smaller speech model.");
    auto runtime = find_llm_runtime_dir();
    if (!runtime) return fail("Download the VibeVoice runtime first.");

    const VibeVoicePackLoader& load_pack = options.load_vibevoice ? options.load_vibevoice : load_vibevoice_pack;
    const bool gpu = vibevoice_gpu_wish();
    auto session = load_pack(manifest, *runtime, gpu);
    // Only a failed graphics load is tried again; a failure on the processor is final. `session`
    // keeps the graphics error until the second load succeeds, so that the message can give both
    // reasons.
    if (!session && gpu) {
        notify(options, "stt:notice", {{"message", vibevoice_gpu_failed_notice}});
        auto on_processor = load_pack(manifest, *runtime, false);
        if (!on_processor)
            return fail(fmt::format("VibeVoice could not load: {}. Graphics error: {}", on_processor.error(),
                                    session.error()));
        session = std::move(on_processor);
    }
    if (!session) return fail(session.error());

    // Live captions start as allowed and are reconsidered only for a session on the processor; one
    // that uses the graphics card skips the speed check.
    VibeVoiceEngine engine{std::make_shared<VibeVoiceSession>(std::move(*session)), true};
    std::optional<double> ratio;
    if (!engine.session->uses_gpu) {
        auto checked = vibevoice_speed_check(*engine.session, manifest.parent_path(),
                                             options.clock ? options.clock : steady_seconds);
        if (checked) ratio = *checked;
        else diag("vibevoice", "CPU speed check failed: " + checked.error());
        // A failed check counts as too slow, and so does a NaN ratio, since comparing it gives
        // false. The limit itself is excluded: 0.79 may caption live, 0.8 may not.
        engine.liveAllowed = checked && *checked < live_speed_limit;
    }
    // The ratio is sent as null when no check ran, when it failed, or when the result is not
    // finite, as JSON has no number for infinity or NaN.
    notify(options, "vibevoice:hardware",
           {{"cpuRtf", ratio && std::isfinite(*ratio) ? nlohmann::json(*ratio) : nlohmann::json(nullptr)},
            {"gpu", engine.session->uses_gpu},
            {"liveAllowed", engine.liveAllowed}});
    return SpeechEngine(std::move(engine));
}

Result<SpeechEngine> load_whisper(const fs::path& model, const EngineLoadOptions& options) {
    const OtherModel* entry = find_other_model_by_file(model.filename().string());
    if (!is_valid_utf8(model.string())) return fail("model path is not valid unicode");
    auto context = load_whisper_context(model);
    if (!context) return fail(context.error());
    WhisperEngine engine{std::nullopt, std::move(*context), true};
    // A model file that the table does not list is used without a speed check: live captions stay
    // allowed and no language is fixed.
    if (!entry) return SpeechEngine(std::move(engine));

    // A model with several languages leaves `language` empty, since the table alone cannot tell
    // which one will be spoken.
    if (entry->languages.size() == 1) engine.language = entry->languages.front();
    auto outcome = whisper_speed_check(engine, model.parent_path(), options.clock ? options.clock : steady_seconds);
    // Taking 4 s over the ten seconds of audio gives 0.4 and is allowed; 8 s gives 0.8 and is not.
    // A negative ratio, from a clock that ran backwards, is refused too.
    engine.liveAllowed = outcome && *outcome >= 0 && *outcome < live_speed_limit;
    diag("whisper", speed_check_line(outcome, engine.liveAllowed));
    return SpeechEngine(std::move(engine));
}

}  // namespace

bool live_allowed(const SpeechEngine& engine) {
    if (auto* whisper = std::get_if<WhisperEngine>(&engine)) return whisper->liveAllowed;
    if (auto* vibevoice = std::get_if<VibeVoiceEngine>(&engine)) return vibevoice->liveAllowed;
    return true;
}

Result<SpeechEngine> load_speech_engine(const fs::path& dll, const fs::path& model, const EngineLoadOptions& options) {
    if (model.filename() == "vibevoice-manifest.json") return load_vibevoice(model, options);
    if (is_whisper_model(model)) return load_whisper(model, options);

    auto library = open_engine_library(dll);
    if (!library) {
        // The flag is only ever set here, never cleared, so the caller must start it at false. A
        // model that fails to load further down leaves it alone.
        if (options.library_failed) *options.library_failed = true;
        return fail(library.error());
    }
    auto loaded = load_engine_model(*library, model);
    if (!loaded) return fail(loaded.error());
    return SpeechEngine(std::move(*loaded));
}

namespace {

// The bytes of the "calibration.f32" in `dir`. The file is opened without blocking and must be a
// regular file, so that a FIFO or a device of that name cannot hang the engine's load.
Result<std::string> read_calibration_file(const fs::path& dir) {
    auto fd = open_regular_file(dir / "calibration.f32");
    if (!fd) return fail(fd.error());
    return read_to_end(fd->get());
}

}  // namespace

Result<double> vibevoice_speed_check(VibeVoiceSession& session, const fs::path& pack_dir,
                                     const std::function<double()>& clock) {
    auto bytes = read_calibration_file(pack_dir);
    if (!bytes) return fail(bytes.error());
    // Each sample is a four-byte float, so a remainder means the file was cut short or is
    // something else.
    if (bytes->size() % 4 != 0) return fail("invalid calibration audio");
    // The session keeps its own window clock once the check is over.
    WindowClock own = std::exchange(session.clock, clock);
    auto ratio = calibrate(session, f32_from_le_bytes(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())));
    // calibrate reports failure through its result, so the session gets its own clock back on both
    // outcomes before the caller sees the ratio.
    session.clock = std::move(own);
    return ratio;
}

Result<double> whisper_speed_check(const WhisperEngine& engine, const fs::path& model_dir,
                                   const std::function<double()>& clock) {
    constexpr size_t samples_needed = 160000;
    auto bytes = read_calibration_file(model_dir);
    if (!bytes) return fail(bytes.error());
    // The size must match exactly: 160000 samples of 4 bytes are 640000 bytes. This also keeps the
    // copy below within `samples`.
    if (bytes->size() != samples_needed * sizeof(float)) return fail("The speed check audio is missing or incomplete.");
    std::vector<float> samples(samples_needed);
    std::memcpy(samples.data(), bytes->data(), bytes->size());  // little-endian, as this machine
    bool loud = false;
    for (float s : samples) {
        // Samples must be finite and within -1 to 1, and at least one must exceed 0.02 in size.
        // Near-silence is refused because it would not be a fair test of transcription speed.
        if (!std::isfinite(s) || std::fabs(s) > 1.0f) return fail("The speed check audio is invalid.");
        loud = loud || std::fabs(s) > 0.02f;
    }
    if (!loud) return fail("The speed check audio is invalid.");

    // The same audio runs once untimed, so that one-time work in the first pass does not count
    // against the model. Its text is dropped, but a failure ends the check.
    auto warm_up = whisper_transcribe(engine, samples.data(), samples.size(), std::nullopt, false);
    if (!warm_up) return fail(warm_up.error());
    double start = clock();
    auto timed = whisper_transcribe(engine, samples.data(), samples.size(), std::nullopt, false);
    double elapsed = clock() - start;
    if (!timed) return fail(timed.error());
    // Seconds spent per second of audio: a run of 5 s over the ten-second clip gives 0.5.
    return elapsed / 10.0;
}

std::string speed_check_line(const Result<double>& outcome, bool allowed) {
    return "live speed check: " + outcome_text(outcome) + "; allowed=" + (allowed ? "true" : "false");
}

Result<uint64_t> parse_meminfo_available(std::string_view meminfo) {
    std::istringstream lines{std::string(meminfo)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("MemAvailable:")) continue;
        // The label "MemAvailable:" is 13 characters long, and the stream skips the padding after
        // it. "MemAvailable: 8000000 kB" gives 8000000 * 1024 = 8192000000 bytes.
        std::istringstream fields(line.substr(13));
        uint64_t kib = 0;
        std::string unit;
        // A line with no number or another unit ends the search and is reported like a missing
        // line, rather than returning a figure of unknown scale.
        if (!(fields >> kib >> unit) || unit != "kB") break;
        return kib * 1024;
    }
    return fail("/proc/meminfo does not report MemAvailable");
}

Result<uint64_t> available_memory_bytes() {
    std::ifstream in("/proc/meminfo");
    if (!in) return fail(os_error_text(errno));
    // Read through to the end of the stream, because files under /proc report a size of zero and
    // cannot be measured first.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse_meminfo_available(text);
}

}  // namespace vl
