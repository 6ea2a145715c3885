// A downloadable file of a model or pack, and the checks of a folder against a list of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/regular_file.h"
#include "common/result.h"

namespace vl {

// One file of a model or pack: its path relative to the pack folder ("/" and "\" both separate
// folders), its SHA-256 as 64 lower-case hexadecimal digits, and its exact size.
struct Artifact {
    std::string name;
    std::string sha256;
    uint64_t bytes = 0;
};

// The relative path an artifact name stands for, or none when the name is not a plain relative
// path: empty, a NUL, a drive or network prefix, a leading separator, a leading "." component
// or a ".." component anywhere. Repeated separators and later "." components are dropped.
std::optional<std::filesystem::path> artifact_relative_path(std::string_view name);

// Checks every file of `files` below `folder` in list order and stops at the first failure:
// "invalid artifact path", "missing {}", "wrong size for {}", "checksum failed for {}" (the
// digest compared exactly, only when `check_hashes`), or the I/O error of hashing.
Result<> verify_artifact(const std::vector<Artifact>& files, const std::filesystem::path& folder, bool check_hashes);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 1 MiB pieces.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace vl
