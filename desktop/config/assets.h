// The pages built into the executable: each file a Brotli stream under its path, found with one
// probe of a perfect-hash table, plus the script hashes the pages' security policy admits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl {

// SipHash-1-3 in its 128-bit form over `bytes` with key words k0 and k1: {first, second} word.
std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes);

// The slot a path probes in a table of `entry_count` entries with these displacements and key.
// Only meaningful with at least one displacement pair and one entry.
size_t phf_slot(std::string_view path, uint64_t key, std::span<const std::pair<uint32_t, uint32_t>> displacements,
                size_t entry_count);

// A constant perfect-hash map from path to V (entries in slot order).
template <class V>
struct PhfMap {
    std::span<const std::pair<uint32_t, uint32_t>> displacements;
    std::span<const std::pair<std::string_view, V>> entries;
    uint64_t key = 0;

    // The value stored under exactly `path` (case and length matter), or null.
    const V* find(std::string_view path) const {
        if (displacements.empty() || entries.empty()) return nullptr;
        const auto& entry = entries[phf_slot(path, key, displacements, entries.size())];
        return entry.first == path ? &entry.second : nullptr;
    }
};

enum class HashKind { script, style };

struct ScriptHash {
    HashKind kind;
    // "'sha256-<base64 of the digest>'"
    std::string_view text;
};

using AssetTable = PhfMap<std::span<const unsigned char>>;
using PageHashTable = PhfMap<std::span<const ScriptHash>>;

class AssetSet {
public:
    AssetSet() = default;
    AssetSet(AssetTable files, std::span<const ScriptHash> script_hashes, PageHashTable page_hashes)
        : files_(files), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

    // The decompressed file at `path`; nothing when the path is unknown or its stream is broken.
    std::optional<std::string> get(std::string_view path) const;
    // Every script hash followed by the page's own list (none for an unknown page).
    std::vector<ScriptHash> script_hashes(std::string_view page_path) const;
    // All paths in slot order.
    std::vector<std::string_view> list() const;

    const AssetTable& files() const { return files_; }

private:
    AssetTable files_;
    std::span<const ScriptHash> script_hashes_;
    PageHashTable page_hashes_;
};

// Decompresses one whole Brotli stream; nothing when it is broken or incomplete.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, size_t size_hint);

// The asset set of the built pages (generated from the page build's output at build time).
AssetSet embedded_assets();

}  // namespace vl
