// Installation of add-on packs that arrive as zip archives: the language-model runtime, whose
// files all go flat into one folder, and voice packs, which keep the archive's folders. Every
// file is written under a unique temporary name beside its final name, synced, and renamed over
// it; a failure removes the temporary file. Only regular files and folders are created; a file
// is 0755 when the archive marks it executable, else 0644. `markers` name the files (relative to
// the destination) that tell the pack is installed: they are written after every other file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"

namespace vl {

// The path an entry name stands for inside the destination ("/" and "\" both separate, "."
// dropped, ".." taking back the name before it), or none when the name has a NUL, a drive or
// device prefix, a leading separator, or climbs above the archive's root.
std::optional<std::filesystem::path> safe_entry_path(std::string_view raw_name);

// Unpacks every file of `archive` directly into `destination` ("bin"), folders flattened.
// Texts: "bad engine pack: {}", "bad entry in engine pack", the reader's and the system's.
Result<> install_engine_pack(const std::filesystem::path& archive, const std::filesystem::path& destination,
                             std::span<const std::string_view> markers = {});

// Unpacks `archive` into `destination` with its folders.
// Texts: "bad voice pack: {}", "bad entry in voice pack", the reader's and the system's.
Result<> install_voice_pack(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            std::span<const std::string_view> markers = {});

}  // namespace vl
