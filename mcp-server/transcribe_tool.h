// The transcribe_audio tool: argument checks, model and engine discovery, decode, transcribe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp-server/mcp.h"
#include "speech-engine/speech_engine.h"

namespace vl::mcp {

// The handler's state: the speech engine loaded by the first call that gets past the argument
// checks, kept until the server ends.
struct EngineSlot {
    std::shared_ptr<const EngineLibrary> library;
    std::optional<EngineModel> model;
};

inline constexpr const char* no_model_text =
    "no speech model is installed. Open the Velloran app once and download a model (Settings > Model), then retry.";

ToolReply handle_transcribe_audio(EngineSlot& slot, const std::string& tool_name, nlohmann::json arguments);

// The models, engine and settings of the desktop application, found through the XDG base
// folders (or HOME). Nothing here writes into them.
std::optional<std::filesystem::path> local_app_folder();
std::optional<std::filesystem::path> find_speech_model();
std::vector<std::filesystem::path> engine_library_candidates();

}  // namespace vl::mcp
