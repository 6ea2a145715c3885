// The data files of the higher-quality voice pack: "tts.json", "unicode_indexer.json" and one
// "voice_<name>.json" per voice style. Records are JSON objects (keys in any order, unknown keys
// skipped, every field required, none twice) or arrays of their fields' values in order.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

struct HqAe {
    uint32_t sample_rate = 0;      // Hz of everything the vocoder produces
    uint64_t base_chunk_size = 0;  // audio samples per base chunk
};

struct HqTtl {
    uint64_t chunk_compress_factor = 0;  // base chunks per latent frame
    uint64_t latent_dim = 0;             // latent channels per base chunk
};

// "tts.json".
struct HqCfg {
    HqAe ae;
    HqTtl ttl;
};

// "unicode_indexer.json": element k is the token id of code point k.
using UnicodeIndexer = std::vector<int64_t>;

// One tensor of a style file as written: values nested three levels deep, and the shape.
struct StyleTensor {
    std::vector<std::vector<std::vector<float>>> data;
    std::vector<uint64_t> dims;
};

// "voice_<name>.json".
struct StyleFile {
    StyleTensor style_ttl;
    StyleTensor style_dp;
};

// A checked style tensor: the values in row-major order and exactly three dimensions whose
// product is the value count.
struct StyleArray {
    std::vector<float> values;
    std::array<uint64_t, 3> shape{};
};

struct VoiceStyle {
    StyleArray text_style;      // from "style_ttl"
    StyleArray duration_style;  // from "style_dp"
};

// The JSON reader's fault ("missing field `ae` at line 1 column 20") on failure.
Result<HqCfg> parse_hq_config(std::string_view text);
Result<UnicodeIndexer> parse_unicode_indexer(std::string_view text);
Result<StyleFile> parse_style_file(std::string_view text);

// "voice style with {} dims" unless there are exactly three dims; "voice style data does not match
// its dims" when the value count differs from their product (or the product overflows). The
// lengths of the nested lists do not matter, only the total.
Result<StyleArray> check_style_tensor(const StyleTensor& tensor);

}  // namespace vl
