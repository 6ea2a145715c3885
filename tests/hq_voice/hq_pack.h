// A higher-quality voice pack for tests: the JSON files written here, the
// models linked from the generated fixtures (HQ_MODELS_DIR).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/library/scratch_dir.h"

namespace hq_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline const char* const kConfig =
    R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})";

// Which generated model serves each of the four files; an empty name leaves the file out.
struct PackModels {
    std::string duration_predictor = "duration_predictor";
    std::string text_encoder = "text_encoder";
    std::string vector_estimator = "vector_estimator";
    std::string vocoder = "vocoder";
};

// tts.json (44100 Hz, 512 × 6 samples and 24 × 6 channels per frame), an indexer that gives every
// ASCII character its code as id, voice_F1.json as objects and voice_M1.json as arrays.
inline void make_pack(const fs::path& dir, const PackModels& models = {}) {
    write_file(dir / "tts.json", kConfig);
    std::string indexer = "[";
    for (int k = 0; k < 128; ++k) indexer += (k ? "," : "") + std::to_string(k);
    write_file(dir / "unicode_indexer.json", indexer + "]");
    write_file(dir / "voice_F1.json", R"({"style_ttl":{"data":[[[0.1,0.2,0.3],[0.4,0.5,0.6]]],"dims":[1,2,3]},
                                          "style_dp":{"data":[[[1,-1]]],"dims":[1,1,2]}})");
    write_file(dir / "voice_M1.json", R"([[[[[1,2],[3,4]],[[5,6]]],[1,2,3]],[[[[2,3]]],[1,1,2]]])");
    const std::pair<const std::string&, const char*> files[] = {
        {models.duration_predictor, "duration_predictor.int8.onnx"},
        {models.text_encoder, "text_encoder.int8.onnx"},
        {models.vector_estimator, "vector_estimator.int8.onnx"},
        {models.vocoder, "vocoder.int8.onnx"},
    };
    for (auto [model, file] : files)
        if (!model.empty()) fs::create_symlink(fs::path(HQ_MODELS_DIR) / (model + ".onnx"), dir / file);
}

}  // namespace hq_test
