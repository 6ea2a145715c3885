/*
 * Turns environment variables, the model setting and a few fixed folders into one library path and
 * one model path. resolve_engine_paths passes the same folders to resolve_library and
 * resolve_model, two independent searches in which the first match wins. Either can end in a path
 * that was not checked, so a missing file shows up only when it is opened. The speaker search
 * reuses the resource and development folders and adds the local data folder.
 */
#include "models/engine_files.h"

#include <cstdlib>

#include "common/paths.h"
#include "common/text.h"
#include "models/models.h"
#include "models/other_models.h"

namespace fs = std::filesystem;

namespace vl {
namespace {

// "Exists": the file system reports metadata for the path (a folder counts too).
bool path_exists(const fs::path& path) {
    std::error_code ec;
    // This overload does not throw: a lookup that fails counts as absent and the search moves on.
    // Links are followed, so a dangling one is absent too.
    return fs::exists(path, ec);
}

// A variable set to an empty text gives an empty string, not nullopt, so it still counts as an
// override.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<fs::path> resource_dir() {
    auto exe = executable_dir();
    if (!exe) return std::nullopt;
    return *exe / resources_folder;
}

// STT_DLL wins over everything. With `gpu` the data folder's cuda and vulkan libraries come next,
// then the same pair in the development tree; without it the search goes straight to the resource
// folder.
std::string resolve_library(bool gpu, const EngineSearch& search) {
    std::optional<fs::path> gpu_library;
    if (gpu) {
        if (auto local = local_data_dir()) {
            for (const char* kind : {"cuda", "vulkan"}) {
                fs::path candidate = *local / "engine" / kind / engine_library_file;
                if (path_exists(candidate)) {
                    gpu_library = candidate;
                    break;
                }
            }
        }
    }
    if (auto overridden = env_value("STT_DLL")) {
        // Absolute, so that the loader opens the file that was named, not one on its search path.
        std::error_code ec;
        // With "/work" as the current folder, "lib/x.so" becomes "/work/lib/x.so". An empty value,
        // or one that cannot be made absolute, is returned as it was given.
        fs::path absolute = overridden->empty() ? fs::path() : fs::absolute(*overridden, ec);
        return ec || overridden->empty() ? *overridden : absolute.string();
    }
    if (gpu_library) return gpu_library->string();
    if (gpu && search.dev_root) {
        for (const char* kind : {"cuda", "vulkan"}) {
            fs::path candidate = *search.dev_root / "engine" / kind / engine_library_file;
            if (path_exists(candidate)) return candidate.string();
        }
    }
    if (search.resource_dir && path_exists(*search.resource_dir / engine_library_file))
        return (*search.resource_dir / engine_library_file).string();
    // Nothing found: an unchecked path, so that loading names what is missing.
    if (search.dev_root) return (*search.dev_root / "engine" / engine_library_file).string();
    if (search.resource_dir) return (*search.resource_dir / engine_library_file).string();
    return engine_library_file;
}

std::string resolve_model(const std::optional<std::string>& setting, const EngineSearch& search) {
    if (auto overridden = env_value("STT_MODEL")) return *overridden;
    if (setting) return *setting;
    // The first file present wins: with q4_k and f16 both on disk, q4_k is chosen. An id whose
    // path cannot be built is skipped.
    for (const char* id : {"q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny"}) {
        auto path = resolve_model_path(id);
        if (path && path_exists(*path)) return path->string();
    }
    if (search.resource_dir && path_exists(*search.resource_dir / bundled_model_file))
        return (*search.resource_dir / bundled_model_file).string();
    if (search.dev_root) return (*search.dev_root / "fixtures" / "engine" / "standard.gguf").string();
    // Names the q8_0 file although the loop did not find it; without a data folder the result is
    // empty.
    auto default_model = resolve_model_path("q8_0");
    return default_model ? default_model->string() : std::string();
}

}  // namespace

void to_json(nlohmann::json& json, const EnginePaths& paths) {
    json = nlohmann::json{{"dll", paths.dll}, {"model", paths.model}};
}

std::optional<fs::path> resource_path() {
    auto dir = resource_dir();
    if (!dir || !path_exists(*dir / engine_library_file)) return std::nullopt;
    return *dir / engine_library_file;
}

std::optional<fs::path> dev_source_fallback() {
#ifdef VELLORAN_DEV_ROOT
    return fs::path(VELLORAN_DEV_ROOT);
#else
    return std::nullopt;
#endif
}

EngineSearch default_engine_search() { return {resource_dir(), dev_source_fallback()}; }

EnginePaths resolve_engine_paths(bool gpu, const std::optional<std::string>& model_path_setting,
                                 const EngineSearch& search) {
    return {resolve_library(gpu, search), resolve_model(model_path_setting, search)};
}

bool is_whisper_model(const fs::path& model_path) {
    std::string file = model_path.filename().string();
    // A catalogue entry decides alone: a listed file of another engine gives false even if its
    // name starts with "ggml-". The prefix counts only for unlisted files.
    if (const OtherModel* entry = find_other_model_by_file(file)) return entry->engine == SpeechEngineKind::whisper_ggml;
    return is_valid_utf8(file) && file.size() > 4 && file.starts_with("ggml-");
}

diar::SpeakerSearch default_speaker_search() {
    diar::SpeakerSearch search;
    if (auto local = local_data_dir()) search.local_data_dir = *local;
    EngineSearch engines = default_engine_search();
    search.resource_dir = engines.resource_dir;
    search.dev_root = engines.dev_root;
    return search;
}

diar::SpeakerModelChoice resolve_speaker_model() { return diar::resolve_speaker_model(default_speaker_search()); }

diar::DiarInfo diar_info() { return diar::speaker_labels_info(default_speaker_search()); }

}  // namespace vl
