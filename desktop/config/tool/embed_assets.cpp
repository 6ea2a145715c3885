// Build step: turns the page build's output folder into C++ source holding every file as a
// Brotli stream in a perfect-hash table, the SHA-256 hashes of the scripts for the security
// policy, and the per-page hash table.
//
//   velloran_embed_assets DIST_DIR OUT.cpp FUNCTION
//
// The generated file defines `vl::AssetSet vl::FUNCTION()`.
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/assets.h"

namespace fs = std::filesystem;

namespace {

struct Phf {
    uint64_t key;
    std::vector<std::pair<uint32_t, uint32_t>> displacements;
    std::vector<size_t> slot_of;  // input index -> slot
};

// Finds a key and displacements under which every path lands in its own slot. Buckets are
// placed largest first; each tries displacement pairs until its paths fit free slots.
std::optional<Phf> find_phf(const std::vector<std::string>& paths, size_t bucket_count) {
    size_t n = paths.size();
    uint64_t key = 0x9e3779b97f4a7c15ULL;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        key = key * 6364136223846793005ULL + 1442695040888963407ULL;
        std::vector<std::vector<size_t>> buckets(bucket_count);
        std::vector<std::pair<uint32_t, uint32_t>> fs_(n);
        for (size_t i = 0; i < n; ++i) {
            auto [h1, h2] = vl::siphash13_128(0, key, paths[i]);
            buckets[uint32_t(h1 >> 32) % bucket_count].push_back(i);
            fs_[i] = {uint32_t(h1), uint32_t(h2)};
        }
        std::vector<size_t> order(bucket_count);
        for (size_t b = 0; b < bucket_count; ++b) order[b] = b;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });
        std::vector<bool> taken(n, false);
        Phf phf{key, std::vector<std::pair<uint32_t, uint32_t>>(bucket_count, {0, 0}), std::vector<size_t>(n)};
        bool ok = true;
        for (size_t b : order) {
            bool placed = buckets[b].empty();
            for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    std::vector<size_t> slots;
                    bool fits = true;
                    for (size_t i : buckets[b]) {
                        size_t slot = uint32_t(d1 * fs_[i].first + d2 + fs_[i].second) % n;
                        if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
                            fits = false;
                            break;
                        }
                        slots.push_back(slot);
                    }
                    if (!fits) continue;
                    for (size_t k = 0; k < slots.size(); ++k) {
                        taken[slots[k]] = true;
                        phf.slot_of[buckets[b][k]] = slots[k];
                    }
                    phf.displacements[b] = {d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                ok = false;
                break;
            }
        }
        if (ok) return phf;
    }
    return std::nullopt;
}

std::string base64(const unsigned char* data, size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < size; i += 3) {
        uint32_t chunk = uint32_t(data[i]) << 16;
        if (i + 1 < size) chunk |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size) chunk |= data[i + 2];
        out += alphabet[(chunk >> 18) & 63];
        out += alphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? alphabet[chunk & 63] : '=';
    }
    return out;
}

std::string script_hash(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::string compress(const std::string& bytes) {
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        return {};
    }
    out.resize(size);
    return out;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void write_displacements(std::ostream& out, const std::string& name,
                         const std::vector<std::pair<uint32_t, uint32_t>>& displacements) {
    out << "const std::pair<uint32_t, uint32_t> " << name << "[] = {";
    for (auto [d1, d2] : displacements) out << "{" << d1 << "u, " << d2 << "u}, ";
    out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: velloran_embed_assets DIST_DIR OUT.cpp FUNCTION\n";
        return 2;
    }
    fs::path dist = argv[1];
    std::string function = argv[3];
    std::map<std::string, std::string> files;  // path -> bytes, in path order
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        files["/" + fs::relative(it->path(), dist).generic_string()] = bytes.str();
    }
    if (ec || files.empty()) {
        std::cerr << "velloran_embed_assets: no files in " << dist << "\n";
        return 1;
    }

    std::vector<std::string> paths, pages, scripts;
    for (const auto& [path, bytes] : files) {
        paths.push_back(path);
        if (path.ends_with(".html")) pages.push_back(path);
        if (path.ends_with(".js") || path.ends_with(".mjs")) scripts.push_back(path);
    }
    auto file_phf = find_phf(paths, (paths.size() + 4) / 5);
    std::optional<Phf> page_phf;
    if (!pages.empty()) page_phf = find_phf(pages, (pages.size() + 4) / 5);
    if (!file_phf || (!pages.empty() && !page_phf)) {
        std::cerr << "velloran_embed_assets: no perfect hash found\n";
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by velloran_embed_assets from the page build's output. Do not edit.\n"
        << "#include \"config/assets.h\"\n\nnamespace vl {\n\nnamespace {\n\n";
    std::vector<std::string> by_slot(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) by_slot[file_phf->slot_of[i]] = paths[i];
    for (size_t slot = 0; slot < by_slot.size(); ++slot) {
        std::string stream = compress(files[by_slot[slot]]);
        if (stream.empty()) {
            std::cerr << "velloran_embed_assets: cannot compress " << by_slot[slot] << "\n";
            return 1;
        }
        out << "const unsigned char file" << slot << "[] = {";
        for (size_t i = 0; i < stream.size(); ++i) {
            if (i % 24 == 0) out << "\n";
            out << unsigned(static_cast<unsigned char>(stream[i])) << ",";
        }
        out << "\n};\n";
    }
    write_displacements(out, "file_displacements", file_phf->displacements);
    out << "const std::pair<std::string_view, std::span<const unsigned char>> file_entries[] = {\n";
    for (size_t slot = 0; slot < by_slot.size(); ++slot)
        out << "    {" << cpp_string(by_slot[slot]) << ", file" << slot << "},\n";
    out << "};\n";

    out << "const ScriptHash script_hashes[] = {\n";
    for (const auto& path : scripts)
        out << "    {HashKind::script, " << cpp_string(script_hash(files[path])) << "},  // " << path << "\n";
    if (scripts.empty()) out << "    {HashKind::script, \"\"},\n";
    out << "};\n";
    size_t script_count = scripts.size();

    if (page_phf) {
        std::vector<std::string> pages_by_slot(pages.size());
        for (size_t i = 0; i < pages.size(); ++i) pages_by_slot[page_phf->slot_of[i]] = pages[i];
        write_displacements(out, "page_displacements", page_phf->displacements);
        out << "const std::pair<std::string_view, std::span<const ScriptHash>> page_entries[] = {\n";
        for (const auto& path : pages_by_slot) out << "    {" << cpp_string(path) << ", {}},\n";
        out << "};\n";
    }
    out << "\n}  // namespace\n\nAssetSet " << function << "() {\n"
        << "    AssetTable files{file_displacements, file_entries, 0x" << std::hex << file_phf->key << std::dec
        << "ULL};\n";
    if (page_phf)
        out << "    PageHashTable pages{page_displacements, page_entries, 0x" << std::hex << page_phf->key << std::dec
            << "ULL};\n";
    else
        out << "    PageHashTable pages{};\n";
    out << "    return AssetSet(files, std::span<const ScriptHash>(script_hashes, " << script_count << "), pages);\n"
        << "}\n\n}  // namespace vl\n";

    // Only rewrite when the text changed, so an unchanged page build recompiles nothing.
    std::string text = out.str();
    std::ifstream old(argv[2], std::ios::binary);
    std::stringstream previous;
    previous << old.rdbuf();
    if (old && previous.str() == text) return 0;
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
