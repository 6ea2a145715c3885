// What the download and pack tests share: the library tests' scratch folder, file helpers, the
// SHA-256 of a text, and an event recorder.
#pragma once

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../library/scratch_dir.h"
#include "event_target.h"

namespace vl::testing {

using ::ScratchDir;

inline void put_file(const std::filesystem::path& path, std::string_view content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Printable bytes that differ from position to position, so a misplaced piece shows (printable
// so that they can stand in the fixture server's JSON rules).
inline std::string pattern_bytes(size_t size, unsigned seed = 1) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = alphabet[x >> 26];
    }
    return s;
}

inline std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) out += hex[b >> 4], out += hex[b & 15];
    return out;
}

struct EventRecorder : EventTarget {
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    Result<> emit(std::string_view event, std::string payload) override {
        sent.emplace_back(std::string(event), nlohmann::json::parse(payload));
        return {};
    }
};

}  // namespace vl::testing
