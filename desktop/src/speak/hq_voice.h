// The higher-quality voice: four ONNX models with their configuration and voice styles, loaded
// from the higher-quality voice pack.
#pragma once

#include <filesystem>

#include "result.h"

namespace vl {

// A loaded higher-quality voice. Its configuration, indexer, model sessions and styles belong
// here; dropping it releases them.
struct HqVoiceEngine {
    std::filesystem::path pack_dir;
};

// Loads the voice from a complete higher-quality pack folder.
Result<HqVoiceEngine> load_hq_voice(const std::filesystem::path& pack_dir);

}  // namespace vl
