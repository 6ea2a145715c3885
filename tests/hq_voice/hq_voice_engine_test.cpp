// The higher-quality voice through the speak worker's engine slot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "hq_pack.h"
#include "speak/hq_synth.h"
#include "speak/voice_engine.h"
#include "speak/voices.h"
#include "tests/engines/few_cpus.h"
#include "tests/fixtures/speak/fake_output.h"

namespace {

namespace fs = std::filesystem;

// Each test works in a scratch directory: the home, data and pack paths point into it before an
// engine is loaded, so packs and the timings log are looked up there. SetUp leaves `pack` an empty
// folder, and a test must fill it before it calls load_voice_engine.
class HqVoiceEngine : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", scratch.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
        setenv("STT_TTS_ROOT", (scratch.path() / "packs").c_str(), 1);
        setenv("STT_SPEAK_DUMP", "", 1);  // load lines land in timings.log as well
        fs::create_directories(pack);
    }
    void TearDown() override { unsetenv("STT_SPEAK_DUMP"); }

    // A log that was never written reads as an empty string, which the broken-config test relies
    // on.
    std::string timings() const {
        std::ifstream in(scratch.path() / "local" / "com.olvenmark.stt" / "speak" / "timings.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ScratchDir scratch{"hq_voice"};
    // Built from `scratch`, so it must stay declared after it.
    fs::path pack = scratch.path() / "packs" / "hq";
};

TEST_F(HqVoiceEngine, LoadsOnceAndServesEveryLanguageOfTheVoice) {
    hq_test::make_pack(pack);
    vl::fixture::EventLog events;
    vl::VoiceEngineSlot slot;

    auto engine = vl::load_voice_engine(events, slot, "de");
    ASSERT_TRUE(engine) << engine.error();
    ASSERT_EQ(vl::voice_kind(**engine), vl::VoiceKind::Hq);
    // take() also empties the log, so the check after the second load sees only what that load
    // sent.
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(speak:status {"state":"loading","message":null})"});
    // The elapsed time varies, so only the fixed start and end are compared; rfind with position 0
    // matches at the very start or not at all.
    const std::string line_start = "[speak] loaded Hq engine from " + pack.string() + " in ";
    EXPECT_EQ(timings().rfind(line_start, 0), 0u) << timings();
    EXPECT_TRUE(timings().ends_with(" ms\n")) << timings();

    auto& hq = std::get<vl::HqEngine>(**engine);
    EXPECT_EQ(hq.chunk_samples, 3072u);
    auto style = vl::pick_voice_style(vl::VoiceKind::Hq, hq.pack_dir, std::nullopt);
    ASSERT_TRUE(style) << style.error();
    ASSERT_TRUE(vl::read_voice_style(hq, *style));
    auto samples = vl::synthesize_hq(hq, "Guten Tag", "de", *style);
    ASSERT_TRUE(samples) << samples.error();
    EXPECT_FALSE(samples->empty());

    // Another language of the same voice: the same engine, nothing loaded or sent.
    auto again = vl::load_voice_engine(events, slot, "fr");
    ASSERT_TRUE(again);
    // Compares the pointers, so an equal second engine loaded in its place would fail here.
    EXPECT_EQ(*again, *engine);
    EXPECT_TRUE(events.take().empty());
}

TEST_F(HqVoiceEngine, BrokenConfigLeavesTheSlotEmpty) {
    hq_test::make_pack(pack);
    // Written after make_pack, so that the loader meets this text. It is 20 characters long and
    // the absent field is noticed at the closing brace, hence column 20 in the error.
    hq_test::write_file(pack / "tts.json", "{\"ae\": [44100, 512]}");
    vl::fixture::EventLog events;
    vl::VoiceEngineSlot slot;
    auto engine = vl::load_voice_engine(events, slot, "en");
    ASSERT_FALSE(engine);
    EXPECT_EQ(engine.error(), "parsing tts.json: missing field `ttl` at line 1 column 20");
    EXPECT_FALSE(slot);
    EXPECT_EQ(timings(), "");
}

TEST(HqVoiceStyles, OnlyLettersAndDigitsNameAStyleFile) {
    ScratchDir dir{"hq_voice"};
    // All of these files exist, so a false result for one of these names comes from its
    // characters, not from a missing file.
    for (const char* name : {"F1", "F 1", "F-1", "F.1", "F\u00E91"}) hq_test::write_file(dir.path() / (std::string("voice_") + name + ".json"), "{}");
    fs::create_directory(dir.path() / "voice_F2.json");
    fs::create_directories(dir.path() / "sub");
    hq_test::write_file(dir.path() / "sub" / "voice_x.json", "{}");
    // M1 has allowed characters but no file, and F2 is a directory: a well-formed name is not
    // enough without a regular file behind it.
    const std::pair<const char*, bool> cases[] = {
        {"F1", true},   {"F 1", false}, {"F-1", false}, {"F.1", false}, {"F\u00E91", false},
        {"F2", false},  // a folder
        {"sub/x", false}, {"", false}, {"M1", false},
    };
    for (auto [name, exists] : cases) EXPECT_EQ(vl::voice_style_exists(dir.path(), name), exists) << name;
}

}  // namespace
