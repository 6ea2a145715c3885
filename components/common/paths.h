// Where the application keeps its data: the roaming (configuration) and local data folders.
#pragma once

#include <cstddef>
#include <filesystem>

#include "common/result.h"

namespace vl {

inline constexpr const char* app_identifier = "com.olvenmark.stt";

// The desktop application's "settings.json" in the roaming folder is read only up to this size:
// far above any real settings file, and small enough that a file put there cannot fill memory.
inline constexpr size_t settings_file_limit = 4u << 20;

// $XDG_CONFIG_HOME when absolute, else ~/.config; without the application folder.
Result<std::filesystem::path> roaming_base_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share; without the application folder.
Result<std::filesystem::path> local_base_dir();

// The application's own folders under the two bases ("…/com.olvenmark.stt"). Not created here.
Result<std::filesystem::path> roaming_data_dir();
Result<std::filesystem::path> local_data_dir();

// The folder of the running executable.
Result<std::filesystem::path> executable_dir();

}  // namespace vl
