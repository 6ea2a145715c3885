/*
 * Picks the speaker back end by probing which files exist, and sums up the choice for display or
 * download as a small JSON object. The environment overrides come first and are final: a set
 * variable that leads to nothing ends that search without trying the folders. Otherwise installed
 * files win over the development tree, and the worker is chosen only when both a runtime folder
 * and a worker model are found. Nothing is cached, so each call probes the file system again.
 */
#include "diarization/model_choice.h"

#include <cstdlib>
#include <system_error>

namespace vl::diar {

namespace fs = std::filesystem;

namespace {

// An entry of that name exists; an error counts as absent.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<fs::path> existing(const fs::path& path) {
    if (entry_exists(path)) return path;
    return std::nullopt;
}

std::optional<fs::path> onnx_model(const SpeakerSearch& search) {
    if (auto installed = find_models_file(search, kInstalledOnnxModel)) return installed;
    return find_dev_model_file(search, kDevOnnxModel);
}

}  // namespace

std::optional<fs::path> runtime_dir_if_present(const std::optional<fs::path>& dir) {
    if (dir && entry_exists(*dir / kSpeakerRuntimeLibrary)) return dir;
    return std::nullopt;
}

std::optional<fs::path> find_speaker_runtime(const SpeakerSearch& search) {
    if (const char* overridden = std::getenv("DIAR_RUNTIME")) return runtime_dir_if_present(fs::path(overridden));
    if (search.resource_dir)
        if (auto dir = runtime_dir_if_present(*search.resource_dir / "speakers")) return dir;
    // Our runtime library is built into the build tree's "speaker-runtime" folder.
    if (search.dev_root) return runtime_dir_if_present(*search.dev_root / "speaker-runtime");
    return std::nullopt;
}

std::optional<fs::path> find_models_file(const SpeakerSearch& search, const fs::path& name) {
    if (!search.local_data_dir) return std::nullopt;
    return existing(*search.local_data_dir / "models" / name);
}

std::optional<fs::path> find_dev_model_file(const SpeakerSearch& search, const fs::path& name) {
    if (!search.dev_root) return std::nullopt;
    return existing(*search.dev_root / "spike" / "diar" / name);
}

SpeakerModelChoice resolve_speaker_model(const SpeakerSearch& search) {
    using Kind = SpeakerModelChoice::Kind;
    if (const char* overridden = std::getenv("DIAR_MODEL")) {
        fs::path path(overridden);
        if (!entry_exists(path)) return {};
        // extension() gives none for ".gguf" and "..", as the rule wants.
        if (path.filename().extension() == ".gguf") {
            // A worker forced by DIAR_MODEL gets no fallback, so an ONNX model that happens to be
            // installed is not used in its place.
            auto runtime = find_speaker_runtime(search);
            if (!runtime) return {};
            return {Kind::worker, path, *runtime, std::nullopt};
        }
        return {Kind::model, path, {}, std::nullopt};
    }
    // Looked up before the worker because it serves twice: as the worker's fallback, and as the
    // choice itself when no worker is possible.
    auto onnx = onnx_model(search);
    if (auto runtime = find_speaker_runtime(search)) {
        auto worker_model = find_models_file(search, kWorkerModel);
        if (!worker_model) worker_model = find_dev_model_file(search, kWorkerModel);
        if (worker_model) return {Kind::worker, *worker_model, *runtime, onnx};
    }
    if (onnx) return {Kind::model, *onnx, {}, std::nullopt};
    return {};
}

DiarInfo speaker_labels_info(const SpeakerSearch& search) {
    const SpeakerModelChoice choice = resolve_speaker_model(search);
    // Searched again because choice.runtime is filled only for a worker, while a runtime can also
    // be present beside an ONNX choice. Then upgrade is true and the download is 102.
    const bool runtime = find_speaker_runtime(search).has_value();
    DiarInfo info;
    info.available = choice.kind != SpeakerModelChoice::Kind::none;
    info.upgrade = choice.kind == SpeakerModelChoice::Kind::model && runtime;
    info.downloadMb = runtime ? 102 : 471;
    return info;
}

nlohmann::ordered_json diar_info_json(const DiarInfo& info) {
    // ordered_json keeps insertion order; the default json type would sort the keys by name.
    nlohmann::ordered_json json;
    json["available"] = info.available;
    json["upgrade"] = info.upgrade;
    json["downloadMb"] = info.downloadMb;
    return json;
}

}  // namespace vl::diar
