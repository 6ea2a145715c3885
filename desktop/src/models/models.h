// Where the speech models live: the "models" folder of the local data folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.h"

namespace vl {

// The local data folder joined with "models"; the platform's text when it cannot be found.
Result<std::filesystem::path> models_dir();

// The file of a speech model id ("q8_0", "q6_k", "q5_k", "q4_k", "f16", "tiny", "vibevoice" or
// an extra model's id). Builds the path only; "unknown quantization: {}" for any other id.
Result<std::filesystem::path> resolve_model_path(std::string_view id);

}  // namespace vl
