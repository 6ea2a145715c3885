// Where the speech engine, its model and the speaker model are found: the environment, the
// settings, the data and resource folders and the development tree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "diarization/model_choice.h"
#include "speech-engine/speech_engine.h"

namespace vl {

void to_json(nlohmann::json& json, const EnginePaths& paths);
void to_json(nlohmann::json& json, const EnginePaths& paths);

// Folders beyond the data folders that the search looks at.
struct EngineSearch {
    // The application's resource folder ("resources" beside the executable): a copy of the
    // engine library, and the speech model used when the user has none of their own.
    std::optional<std::filesystem::path> resource_dir;
    // The development tree root; only builds configured with VELLORAN_DEV_PATHS have one.
    std::optional<std::filesystem::path> dev_root;
};

// "resources/libparakeet.so" beside the executable, when it exists.
std::optional<std::filesystem::path> resource_path();
// The development tree root (this build's binary folder) in VELLORAN_DEV_PATHS builds.
std::optional<std::filesystem::path> dev_source_fallback();
EngineSearch default_engine_search();

// Picks the library and model from STT_DLL/STT_MODEL, the `gpu` and `modelPath` settings,
// the data and resource folders and the development tree. The resource folder's model comes
// after every model the user downloaded. Never fails; the files named may not exist.
EnginePaths resolve_engine_paths(bool gpu, const std::optional<std::string>& model_path_setting,
                                 const EngineSearch& search = default_engine_search());

// Whether a model path names a whisper.cpp model (by catalogue entry, else "ggml-" prefix).
bool is_whisper_model(const std::filesystem::path& model_path);

// The local data folder, the resource folder beside the executable and, in development
// builds, the build tree.
diar::SpeakerSearch default_speaker_search();
// The speaker model a session or file job with labels on uses.
diar::SpeakerModelChoice resolve_speaker_model();
// The diar_info command's answer.
diar::DiarInfo diar_info();

}  // namespace vl
