/*
 * Checks how a voice pack folder becomes a ready engine, along with small helpers for threads,
 * time, masks and noise. Tests that need a pack write one into a scratch folder, load it with
 * load_hq_engine, and compare either the engine's fields or the error text. Voices come in a
 * second step: read_voice_style adds them to the engine's styles map after loading. The noise
 * state is carried along too: loading seeds it from the clock, and gaussian_noise moves it on as
 * values are drawn.
 */
#include "speak/hq_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "hq_pack.h"

namespace {

using hq_test::make_pack;
using hq_test::PackModels;
using hq_test::write_file;
namespace fs = std::filesystem;

// Loading stores the clock's milliseconds XORed with this value as the noise state. Used alone, as
// in GaussianNoise, it is the state of an engine loaded at time 0, since 0 XOR x is x.
constexpr uint64_t kSeedMix = 0x9E3779B97F4A7C15ull;

TEST(HqEngine, LoadsPack) {
    ScratchDir dir{"hq_voice"};
    make_pack(dir.path());
    const uint64_t before = vl::unix_time_ms();
    auto engine = vl::load_hq_engine(dir.path(), 2);
    const uint64_t after = vl::unix_time_ms();
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ(engine->pack_dir, dir.path());
    EXPECT_EQ(engine->sample_rate, 44100u);
    // Both sizes are products from tts.json: 512 × 6 = 3072 samples and 24 × 6 = 144 channels for
    // one latent frame.
    EXPECT_EQ(engine->chunk_samples, 3072u);
    EXPECT_EQ(engine->latent_channels, 144u);
    EXPECT_EQ(engine->indexer.size(), 128u);
    EXPECT_TRUE(engine->styles.empty());
    EXPECT_TRUE(engine->duration_predictor && engine->text_encoder && engine->vector_estimator && engine->vocoder);
    // XOR undoes itself, so this gives back the load time in milliseconds. The bounds are
    // inclusive because the clock readings can fall within the same millisecond.
    const uint64_t seed_time = engine->noise_state ^ kSeedMix;
    EXPECT_GE(seed_time, before);
    EXPECT_LE(seed_time, after);

    // Loaded a few milliseconds later, the noise starts elsewhere.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto later = vl::load_hq_engine(dir.path(), 2);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_NE(later->noise_state, engine->noise_state);
}

// Each case spoils one file of an otherwise complete pack, so the error can come only from that
// file. The expected text is a function of the folder because the scratch path is known only while
// the case runs.
TEST(HqEngine, LoadFailures) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::function<std::string(const fs::path&)> error;
    };
    const std::string bad_config_cause = "expected `:` at line 1 column 6";
    // Sizes that parse can still be refused: a factor of 0 is one case, and 4294967296 ×
    // 4294967296 is another, being 2^64, which would wrap to 0 in 64 bits.
    const Case cases[] = {
        {"no config", [](const fs::path& d) { fs::remove(d / "tts.json"); },
         [](const fs::path&) { return "No such file or directory (os error 2)"; }},
        {"config is a folder",
         [](const fs::path& d) {
             // The file has to go first, since a folder cannot be created under a name that a file
             // still holds.
             fs::remove(d / "tts.json");
             fs::create_directory(d / "tts.json");
         },
         [](const fs::path&) { return "Is a directory (os error 21)"; }},
        {"config not JSON", [](const fs::path& d) { write_file(d / "tts.json", "{\"ae\"}"); },
         [](const fs::path&) { return "parsing tts.json: expected `:` at line 1 column 6"; }},
        {"no chunk size",
         [](const fs::path& d) {
             write_file(d / "tts.json", R"({"ae":[44100,0],"ttl":{"chunk_compress_factor":6,"latent_dim":24}})");
         },
         [](const fs::path&) { return "parsing tts.json: base_chunk_size and chunk_compress_factor must be at least 1"; }},
        {"no compression", [](const fs::path& d) { write_file(d / "tts.json", "[[44100,512],[0,24]]"); },
         [](const fs::path&) { return "parsing tts.json: base_chunk_size and chunk_compress_factor must be at least 1"; }},
        {"wrapping chunk size", [](const fs::path& d) { write_file(d / "tts.json", "[[44100,4294967296],[4294967296,1]]"); },
         [](const fs::path&) { return "parsing tts.json: the latent sizes do not fit 64 bits"; }},
        {"indexer with an object", [](const fs::path& d) { write_file(d / "unicode_indexer.json", "{}"); },
         [](const fs::path&) {
             return "parsing unicode_indexer.json: invalid type: map, expected a sequence at line 1 column 2";
         }},
        {"no vocoder", [](const fs::path& d) { fs::remove(d / "vocoder.int8.onnx"); },
         [](const fs::path& d) {
             // The path is expected twice, once in the prefix that names the model being loaded
             // and once in the cause that follows it.
             const std::string path = (d / "vocoder.int8.onnx").string();
             return "loading " + path + ": File at `" + path + "` does not exist";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir{"hq_voice"};
        make_pack(dir.path());
        c.spoil(dir.path());
        auto engine = vl::load_hq_engine(dir.path(), 2);
        ASSERT_FALSE(engine.has_value());
        EXPECT_EQ(engine.error(), c.error(dir.path()));
    }
}

TEST(HqEngine, CorruptModelNamesPathAndRuntimeCause) {
    ScratchDir dir{"hq_voice"};
    // The empty name keeps make_pack from linking this model. With the link in place, the write
    // below would follow it and overwrite the shared fixture model that other tests load.
    make_pack(dir.path(), {.text_encoder = ""});
    write_file(dir.path() / "text_encoder.int8.onnx", "this is no model");
    auto engine = vl::load_hq_engine(dir.path(), 2);
    ASSERT_FALSE(engine.has_value());
    const std::string prefix = "loading " + (dir.path() / "text_encoder.int8.onnx").string() + ": ";
    EXPECT_EQ(engine.error().rfind(prefix, 0), 0u) << engine.error();
    // The cause is the runtime's own wording, so only its presence is required: more than 10
    // characters after the prefix.
    EXPECT_GT(engine.error().size(), prefix.size() + 10) << engine.error();
}

TEST(HqEngine, ThreadCount) {
    // The count follows the processors up to a limit of 4. A count of 0, which
    // std::thread::hardware_concurrency gives when it cannot tell, also yields 4.
    const std::pair<unsigned, unsigned> cases[] = {{1, 1}, {2, 2}, {4, 4}, {16, 4}, {0, 4}};
    for (auto [processors, threads] : cases) EXPECT_EQ(vl::voice_thread_count(processors), threads) << processors;
}

TEST(HqEngine, UnixTimeAndMask) {
    using namespace std::chrono;
    // Times before the epoch give 0; a negative count put into an unsigned type would become a
    // huge number instead.
    EXPECT_EQ(vl::unix_time_ms(system_clock::time_point(-seconds(1))), 0u);
    // Part milliseconds are cut off, not rounded: 1234567.999 ms gives 1234567.
    EXPECT_EQ(vl::unix_time_ms(system_clock::time_point(duration_cast<system_clock::duration>(
                  milliseconds(1234567) + microseconds(999)))),
              1234567u);
    EXPECT_EQ(vl::ones_mask(1), std::vector<float>{1.0f});
    EXPECT_EQ(vl::ones_mask(200), std::vector<float>(200, 1.0f));
}

TEST(HqEngine, GaussianNoise) {
    uint64_t state = kSeedMix;
    auto values = vl::gaussian_noise(state, 4);
    ASSERT_EQ(values.size(), 4u);
    // The values depend on the state alone, so they can be fixed here. The tolerance leaves room
    // for small differences in floating-point maths.
    const float expected[] = {-1.1834038f, -0.9142439f, -0.7925004f, -0.4958028f};
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(values[k], expected[k], 1e-6) << k;

    // The state carries on: four values and then four more are the first eight.
    uint64_t again = kSeedMix;
    auto eight = vl::gaussian_noise(again, 8);
    auto next = vl::gaussian_noise(state, 4);
    // Equal states show that the state moves with the number of values drawn, not with the number
    // of calls, and that nothing is held back between calls.
    EXPECT_EQ(again, state);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), eight.begin() + 4));
}

// The three crafted files fail at different stages: F2 parses but has two dims where three are
// needed, F3 lacks a required field, and F4 is a folder that cannot be read. F5 has no file at
// all.
TEST(HqEngine, ReadVoiceStyle) {
    ScratchDir dir{"hq_voice"};
    make_pack(dir.path());
    write_file(dir.path() / "voice_F2.json", R"({"style_ttl":{"data":[[[1]]],"dims":[1,1]},"style_dp":[[[[1]]],[1,1,1]]})");
    write_file(dir.path() / "voice_F3.json", R"({"style_ttl":{"data":[[[1]]],"dims":[1,1,1]}})");
    fs::create_directory(dir.path() / "voice_F4.json");
    auto engine = vl::load_hq_engine(dir.path(), 2);
    ASSERT_TRUE(engine.has_value()) << engine.error();

    const auto path = [&](const char* name) { return (dir.path() / name).string(); };
    const std::pair<const char*, std::string> failures[] = {
        {"F2", "voice style with 2 dims"},
        {"F3", "parsing " + path("voice_F3.json") + ": missing field `style_dp` at line 1 column 45"},
        {"F4", "reading " + path("voice_F4.json") + ": Is a directory (os error 21)"},
        {"F5", "reading " + path("voice_F5.json") + ": No such file or directory (os error 2)"},
    };
    for (const auto& [name, error] : failures) {
        auto read = vl::read_voice_style(*engine, name);
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error(), error);
    }
    // A failed read must leave no entry behind, or a later lookup would take a broken voice for a
    // loaded one.
    EXPECT_TRUE(engine->styles.empty());

    ASSERT_TRUE(vl::read_voice_style(*engine, "F1").has_value());
    ASSERT_TRUE(vl::read_voice_style(*engine, "M1").has_value());
    // M1's file uses the array form with uneven rows, [[1,2],[3,4]] and [[5,6]]; they are
    // flattened in reading order to the six values that its dims 1 × 2 × 3 call for.
    const auto& m1 = engine->styles.at("M1");
    EXPECT_EQ(m1.text_style.values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m1.duration_style.shape, (std::array<uint64_t, 3>{1, 1, 2}));

    // A loaded voice is not read again, even once its file is gone.
    fs::remove(dir.path() / "voice_F1.json");
    EXPECT_TRUE(vl::read_voice_style(*engine, "F1").has_value());
    EXPECT_EQ(engine->styles.at("F1").text_style.values.size(), 6u);
}

}  // namespace
