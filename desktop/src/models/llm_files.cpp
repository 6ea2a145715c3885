/*
 * Locates the llama.cpp runtime folder and the language-model files and turns what is found into
 * feature flags. The searches look at an environment variable, the data folder and the development
 * tree, in that order. llm_availability runs them and combines the answers, and ai_status_json
 * writes the result out. The two lists of downloads are built from names alone, whether or not the
 * files exist.
 */
#include "models/llm_files.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "common/paths.h"
#include "models/catalogue.h"
#include "models/engine_files.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

// Only that the file system reports an entry there; nothing is opened.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling one counts as present. An error while
    // looking counts as absent.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<fs::path> runtime_if_present(const fs::path& dir) {
    if (entry_exists(dir / llm_runtime_library)) return dir;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> llm_data_dir() {
    auto local = local_data_dir();
    if (!local) return std::nullopt;
    return *local / "llm";
}

std::vector<fs::path> llm_partial_downloads(const fs::path& llm_dir) {
    std::vector<fs::path> parts;
    for (std::string_view name : llm_model_files) parts.push_back(llm_dir / (std::string(name) + ".part"));
    parts.push_back(llm_dir / (std::string(llm_runtime_package) + ".part"));
    return parts;
}

// Gives eight paths: three models, the voice packs folder and four partial files. The fourth is a
// folder, so removing it with its contents takes a recursive delete.
std::vector<fs::path> llm_downloads(const fs::path& llm_dir) {
    std::vector<fs::path> paths;
    for (std::string_view name : llm_model_files) paths.push_back(llm_dir / name);
    paths.push_back(llm_dir / voice_packs_folder);
    for (fs::path& part : llm_partial_downloads(llm_dir)) paths.push_back(std::move(part));
    return paths;
}

std::optional<fs::path> find_llm_runtime_dir() {
    // A set LLM_DIR ends the search, even when it is empty, so the folders below are not tried.
    if (const char* dir = std::getenv("LLM_DIR")) return fs::path(dir);
    if (auto data = llm_data_dir())
        if (auto dir = runtime_if_present(*data / "bin")) return dir;
    if (auto dev = dev_source_fallback()) {
        if (auto dir = runtime_if_present(*dev / "spike" / "llm" / "vulkan")) return dir;
        if (auto dir = runtime_if_present(*dev / "spike" / "llm" / "cpu")) return dir;
    }
    return std::nullopt;
}

std::optional<fs::path> find_llm_model_file(const char* env_var, std::string_view file_name) {
    std::optional<fs::path> candidate;
    // A set variable replaces the data folder instead of going before it: if it names a missing
    // file, a copy in the data folder is not considered and only the development tree is left.
    if (const char* value = std::getenv(env_var))
        candidate = fs::path(value);
    else if (auto data = llm_data_dir())
        candidate = *data / file_name;
    if (candidate && entry_exists(*candidate)) return candidate;
    if (auto dev = dev_source_fallback()) {
        fs::path fallback = *dev / "spike" / "llm" / file_name;
        if (entry_exists(fallback)) return fallback;
    }
    return std::nullopt;
}

nlohmann::ordered_json ai_status_json(const AiStatus& status) {
    nlohmann::ordered_json json;
    json["engine"] = status.engine;
    json["translate"] = status.translate;
    json["assistant"] = status.assistant;
    json["translateModel"] = status.translateModel;
    json["translateBetterModel"] = status.translateBetterModel;
    json["assistantModel"] = status.assistantModel;
    return json;
}

AiStatus llm_availability() {
    AiStatus status;
    status.engine = find_llm_runtime_dir().has_value();
    status.translateModel = find_llm_model_file("LLM_TRANSLATE_MODEL", translate_model_file).has_value();
    status.translateBetterModel =
        find_llm_model_file("LLM_TRANSLATE_BETTER_MODEL", translate_better_model_file).has_value();
    status.assistantModel = find_llm_model_file("LLM_MODEL", assistant_model_file).has_value();
    // The assistant model counts for translation too: with the runtime and only that file, both
    // features are on. With all three models but no runtime, both are off.
    status.translate =
        status.engine && (status.translateModel || status.translateBetterModel || status.assistantModel);
    status.assistant = status.engine && status.assistantModel;
    return status;
}

}  // namespace vl
