// Where the voice packs of spoken translation lie and when a pack folder is complete. Only
// tests for files; nothing is opened or written.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "models/catalogue.h"

namespace vl {

// The higher-quality voice styles; style X is the file voice_X.json of the pack.
inline constexpr std::array<std::string_view, 10> VOICE_STYLES = {"F1", "F2", "F3", "F4", "F5",
                                                                  "M1", "M2", "M3", "M4", "M5"};

// The files of the basic pack whose presence tells it is installed, relative to its folder.
inline constexpr std::array<std::string_view, 2> BASIC_VOICE_MARKERS = {"espeak-ng", "espeak-ng-data/phondata"};

// "<llm>/tts/<folder>", or none when the language-model folder is unknown. Not created here.
std::optional<std::filesystem::path> voice_pack_dir(std::string_view folder);

// The folder unchanged when it holds a complete copy of the pack, else none.
// Basic: "espeak-ng" and "espeak-ng-data/phondata" are files. Higher quality: every listed
// ".onnx", "*_indexer.json" and "tts.json" file, and at least one voice_X.json of VOICE_STYLES.
std::optional<std::filesystem::path> check_voice_pack_dir(const std::optional<std::filesystem::path>& folder,
                                                          const VoicePack& pack);

// "$STT_TTS_ROOT/<folder>" when set and complete, else voice_pack_dir when complete, else none.
std::optional<std::filesystem::path> find_voice_pack_dir(const VoicePack& pack);

// Whether the path names a file, following links (a folder does not count).
bool is_file(const std::filesystem::path& path);

}  // namespace vl
