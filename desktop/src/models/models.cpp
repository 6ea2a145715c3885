/*
 * Maps a catalogue id to a path by testing one group of ids after another and returning at the
 * first match. The order matters: an extra model whose id equals one from a later group would hide
 * it. Paths are joined from names without checking that the file exists. Without a data folder the
 * result is a failure, with the platform's text or a fixed one depending on the group.
 */
#include "models/models.h"

#include <array>
#include <cstdlib>
#include <string>

#include "common/paths.h"
#include "diarization/model_choice.h"
#include "models/catalogue.h"
#include "models/engine_files.h"
#include "models/llm_files.h"
#include "models/other_models.h"
#include "models/voice_pack_dirs.h"

namespace vl {

namespace fs = std::filesystem;

Result<fs::path> models_dir() {
    auto local = local_data_dir();
    if (!local) return fail(local.error());
    return *local / "models";
}

Result<fs::path> resolve_model_path(std::string_view id) {
    if (id == "vibevoice") {
        // Only the last part of STT_MODEL is compared, so the manifest may lie in any folder.
        // Another value, such as "/m/a.gguf", is ignored here and the models folder is used.
        if (const char* env = std::getenv("STT_MODEL"); env && fs::path(env).filename() == "vibevoice-manifest.json")
            return fs::path(env);
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / "vibevoice-v1" / "vibevoice-manifest.json";
    }
    if (const OtherModel* model = find_other_model(id)) {
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / "other" / model->id / model->file;
    }
    if (id == "speakers") {
        auto dir = models_dir();
        if (!dir) return dir;
        // Looked up on each call, so the file named for this id can change when a speaker runtime
        // is added or removed.
        const bool runtime = diar::find_speaker_runtime(default_speaker_search()).has_value();
        return *dir / (runtime ? diar::kWorkerModel : diar::kInstalledOnnxModel);
    }
    if (const VoicePack* pack = find_voice_pack(id)) {
        auto dir = voice_pack_dir(pack->folder);
        if (!dir) return fail("no data directory");
        // front() needs a pack that lists at least one file.
        return *dir / pack->files.front().name;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> ai_files = {{
        {"aiengine", llm_runtime_package},
        {"translate", translate_model_file},
        {"translate-better", translate_better_model_file},
        {"assistant", assistant_model_file},
    }};
    for (const auto& [ai_id, file] : ai_files) {
        if (id != ai_id) continue;
        auto dir = llm_data_dir();
        if (!dir) return fail("no data directory");
        return *dir / file;
    }
    if (id == "tiny") {
        auto dir = models_dir();
        if (!dir) return dir;
        return *dir / "ggml-tiny.bin";
    }
    for (std::string_view quant : {"f16", "q8_0", "q6_k", "q5_k", "q4_k"}) {
        if (id != quant) continue;
        auto dir = models_dir();
        if (!dir) return dir;
        // "q6_k" gives "nemotron-3.5-asr-streaming-0.6b-q6_k.gguf".
        return *dir / ("nemotron-3.5-asr-streaming-0.6b-" + std::string(id) + ".gguf");
    }
    return fail("unknown quantization: " + std::string(id));
}

}  // namespace vl
