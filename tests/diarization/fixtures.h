// Paths and readers of the generated speaker-model fixtures.
#pragma once

#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace diar_test {

// VELLORAN_BINARY_DIR must be defined wherever this header is compiled.
inline std::filesystem::path fixture_dir() { return std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures/diar"; }
inline std::filesystem::path model_path(const std::string& name) { return fixture_dir() / "models" / name; }

// A file that can't be opened yields an empty vector, so callers check the size. A trailing
// partial float is dropped: 10 bytes give 2 values.
inline std::vector<float> read_f32(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

}  // namespace diar_test
