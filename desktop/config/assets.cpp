/*
 * Finds embedded files by path and unpacks them on demand. A path is hashed, the hash picks a
 * displacement pair and through it a single slot, and the Brotli stream held there is decompressed
 * into a new string on each request, with no cache. A lookup probes just that slot, so hashing
 * must agree exactly with the way the table was built.
 */
#include "config/assets.h"

#include <brotli/decode.h>

#include <bit>
#include <cstring>

namespace vl {

namespace {

struct SipState {
    uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    void finish_rounds() {
        round();
        round();
        round();
    }
};

// `n` must be at most 8, as a ninth byte would be shifted by 64 bits, which is undefined. With n =
// 0 the result is 0.
uint64_t load_le(const unsigned char* p, size_t n) {
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) value |= uint64_t(p[i]) << (8 * i);
    return value;
}

}  // namespace

std::pair<uint64_t, uint64_t> siphash13_128(uint64_t k0, uint64_t k1, std::string_view bytes) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    s.v1 ^= 0xee;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t full = bytes.size() / 8 * 8;
    for (size_t i = 0; i < full; i += 8) s.compress(load_le(data + i, 8));
    // The last word holds the length's low byte on top and the 0 to 7 leftover bytes below. Ten
    // bytes give one full word, then 10 << 56 combined with the final two bytes.
    uint64_t last = (uint64_t(bytes.size()) << 56) | load_le(data + full, bytes.size() - full);
    s.compress(last);
    s.v2 ^= 0xee;
    s.finish_rounds();
    uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    s.v1 ^= 0xdd;
    s.finish_rounds();
    uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return {h1, h2};
}

size_t phf_slot(std::string_view path, uint64_t key, std::span<const std::pair<uint32_t, uint32_t>> displacements,
                size_t entry_count) {
    // The embedding tool repeats this arithmetic when it places paths, so the zero first key word,
    // the split of h1 and h2 and the 32-bit wrap must change in both places together.
    auto [h1, h2] = siphash13_128(0, key, path);
    uint32_t g = uint32_t(h1 >> 32);
    uint32_t f1 = uint32_t(h1);
    uint32_t f2 = uint32_t(h2);
    auto [d1, d2] = displacements[g % displacements.size()];
    // With d1 = 1, d2 = 2, f1 = 10, f2 = 5 and 7 entries, mixed is 17 and the slot is 3.
    uint32_t mixed = d1 * f1 + d2 + f2;  // wraps modulo 2^32
    return mixed % entry_count;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream, size_t size_hint) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    out.reserve(size_hint);
    const size_t chunk = 4096;
    unsigned char buffer[chunk];
    size_t consumed = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (true) {
        size_t in_size = std::min(chunk, stream.size() - consumed);
        const uint8_t* next_in = stream.data() + consumed;
        size_t available_in = in_size;
        // One slice of input can expand to far more than the buffer, so drain it before feeding
        // the next.
        do {
            uint8_t* next_out = buffer;
            size_t available_out = chunk;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buffer), chunk - available_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        consumed += in_size - available_in;
        // A truncated stream leaves here still asking for input, which the check below rejects.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || consumed >= stream.size()) break;
    }
    BrotliDecoderDestroyInstance(state);
    // Anything but a complete stream that used all its input counts as broken.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || consumed != stream.size()) return std::nullopt;
    return out;
}

std::optional<std::string> AssetSet::get(std::string_view path) const {
    const auto* data = files_.find(path);
    if (!data) return std::nullopt;
    // The compressed size is only a first reservation; the string grows past it as needed.
    return brotli_decompress(*data, data->size());
}

std::vector<ScriptHash> AssetSet::script_hashes(std::string_view page_path) const {
    std::vector<ScriptHash> hashes(script_hashes_.begin(), script_hashes_.end());
    if (const auto* own = page_hashes_.find(page_path)) hashes.insert(hashes.end(), own->begin(), own->end());
    return hashes;
}

std::vector<std::string_view> AssetSet::list() const {
    std::vector<std::string_view> paths;
    for (const auto& entry : files_.entries) paths.push_back(entry.first);
    return paths;
}

}  // namespace vl
