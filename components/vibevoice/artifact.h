// A downloadable file of a model or pack, and the checks of a folder against a list of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "result.h"

namespace vl {

// One file of a model or pack: its path relative to the pack folder ("/" and "\" both separate
// folders), its SHA-256 as 64 lower-case hexadecimal digits, and its exact size.
struct Artifact {
    std::string name;
    std::string sha256;
    uint64_t bytes = 0;
};

// Checks every file of `files` below `folder` in list order and stops at the first failure:
// "invalid artifact path", "missing {}", "wrong size for {}", "checksum failed for {}" (the
// digest compared exactly, only when `check_hashes`), or the I/O error of hashing.
Result<> verify_artifact(const std::vector<Artifact>& files, const std::filesystem::path& folder, bool check_hashes);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in 1 MiB pieces.
Result<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace vl
