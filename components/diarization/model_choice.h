// Which speaker back end and files a session uses: the speaker worker (runtime folder and GGUF
// model, with the ONNX model as fallback) or the in-process ONNX model. Only looks at which files
// exist; nothing is loaded or started here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "diarization/worker.h"

namespace vl::diar {

inline constexpr const char* kInstalledOnnxModel = "diar-streaming-sortformer-4spk-v2.1.onnx";
inline constexpr const char* kDevOnnxModel = "diar_streaming_sortformer_4spk-v2.1.onnx";
inline constexpr const char* kWorkerModel = "nemotron-3-diarization-q8_0.gguf";

struct SpeakerModelChoice {
    enum class Kind { none, model, worker };
    Kind kind = Kind::none;
    std::filesystem::path model;                    // the ONNX model, or the worker's model file
    std::filesystem::path runtime;                  // worker: the speaker runtime folder
    std::optional<std::filesystem::path> fallback;  // worker: the ONNX model to fall back to
    // Paths compare component by component.
    bool operator==(const SpeakerModelChoice&) const = default;
};

// The folders the search looks in beyond DIAR_MODEL and DIAR_RUNTIME.
struct SpeakerSearch {
    // The application's local data folder, which holds "models".
    std::optional<std::filesystem::path> local_data_dir;
    // The application's resource folder, which may hold "speakers" with the runtime.
    std::optional<std::filesystem::path> resource_dir;
    // The development tree root; only development builds have one.
    std::optional<std::filesystem::path> dev_root;
};

// The folder itself when it holds the speaker runtime library.
std::optional<std::filesystem::path> runtime_dir_if_present(const std::optional<std::filesystem::path>& dir);
// DIAR_RUNTIME when set (and only then), else the resource folder's "speakers", else the
// development tree's runtime folder; each only when it holds the runtime library.
std::optional<std::filesystem::path> find_speaker_runtime(const SpeakerSearch& search);
// "models/<name>" in the local data folder, when it exists.
std::optional<std::filesystem::path> find_models_file(const SpeakerSearch& search, const std::filesystem::path& name);
// "spike/diar/<name>" under the development root, when it exists.
std::optional<std::filesystem::path> find_dev_model_file(const SpeakerSearch& search, const std::filesystem::path& name);

// DIAR_MODEL when set, else the worker when its runtime and model are both found (the ONNX model
// as its fallback), else the ONNX model, else none.
SpeakerModelChoice resolve_speaker_model(const SpeakerSearch& search);

struct DiarInfo {
    bool available = false;   // the choice is not none
    bool upgrade = false;     // the choice is the ONNX model while a runtime is there
    uint64_t downloadMb = 0;  // 102 with a runtime, else 471
};
DiarInfo speaker_labels_info(const SpeakerSearch& search);
// {"available", "upgrade", "downloadMb"} in that order.
nlohmann::ordered_json diar_info_json(const DiarInfo& info);

}  // namespace vl::diar
