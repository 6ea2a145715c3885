// Where the language-model features find their files: the "llm" data folder, the llama.cpp
// runtime folder and the three model files, and the availability flags derived from them.
// Nothing is cached: every call looks at the environment and the file system again.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vl {

// The library file by which a folder is recognised as the llama.cpp runtime.
inline constexpr std::string_view llm_runtime_library = "libllama.v0.9.0.so";

// "llm" in the local data folder; none when that cannot be determined. Not created here.
std::optional<std::filesystem::path> llm_data_dir();

// The language-model files, in the order they are deleted, and the voice packs folder.
inline constexpr std::array<std::string_view, 3> llm_model_files = {
    "Hy-MT2-1.8B-Q4_K_M.gguf", "Hy-MT2-7B-Q4_K_M.gguf", "gemma-4-E2B-it-Q4_K_M.gguf"};
inline constexpr std::string_view voice_packs_folder = "tts";

// The partial downloads of the three models and of the runtime package in `llm_dir`.
std::vector<std::filesystem::path> llm_partial_downloads(const std::filesystem::path& llm_dir);

// What deleting the downloaded models removes from `llm_dir`: the three model files, the voice
// packs folder and the partial downloads. The runtime stays.
std::vector<std::filesystem::path> llm_downloads(const std::filesystem::path& llm_dir);

// LLM_DIR when set (unchecked), else "<llm>/bin", else (development builds only) the
// development tree's spike/llm/vulkan and spike/llm/cpu; each only when it holds the runtime.
std::optional<std::filesystem::path> find_llm_runtime_dir();

// The file named by `env_var` when set, else "<llm>/<file_name>"; when that does not exist,
// (development builds only) spike/llm/<file_name> of the development tree.
std::optional<std::filesystem::path> find_llm_model_file(const char* env_var, std::string_view file_name);

struct AiStatus {
    bool engine = false;                // a runtime folder is found
    bool translate = false;             // engine and any of the three models
    bool assistant = false;             // engine and the assistant model
    bool translateModel = false;        // the 1.8B translation model is found
    bool translateBetterModel = false;  // the 7B translation model is found
    bool assistantModel = false;        // the assistant model is found
};

// Six keys in field order.
nlohmann::ordered_json ai_status_json(const AiStatus& status);

AiStatus llm_availability();

}  // namespace vl
