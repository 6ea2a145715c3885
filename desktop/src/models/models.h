// Where each catalogue id lives on disk.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace vl {

// The local data folder joined with "models"; the platform's text when it cannot be found.
Result<std::filesystem::path> models_dir();

// The file of a catalogue id: a speech model, "vibevoice" (its manifest; STT_MODEL naming a
// "vibevoice-manifest.json" wins), an extra model, "speakers" (the file the installed speaker
// runtime uses), a voice pack's first file, an AI package's file. Builds names only, apart from
// looking for the speaker runtime. "no data directory" for voice packs and AI packages without
// a data folder; "unknown quantization: {}" for any other id.
Result<std::filesystem::path> resolve_model_path(std::string_view id);

}  // namespace vl
