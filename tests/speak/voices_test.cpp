/*
 * Checks which voice pack, style and engine the speech code chooses, working on real folders
 * filled with placeholder files. The fixture points the process environment at a scratch
 * directory, so a pack exists only once a test has created it there. Each test then adds or
 * removes single files and asks again, which shows that the choice follows what is on disk at the
 * time of the call. The engine tests keep one slot across several loads and judge reuse by the
 * pointer, the emitted events and the timing log together.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "speak/voice_engine.h"
#include "speak/voices.h"
#include "tests/fixtures/speak/fake_output.h"
#include "tests/fixtures/speak/voice_packs.h"
#include "tests/library/scratch_dir.h"

namespace fs = std::filesystem;
using vl::fixture::error_of;

namespace {

class Voices : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so it is set again before each test. data()
    // repeats the "local" part of XDG_DATA_HOME, and the two must change together.
    void SetUp() override {
        // TearDown leaves this variable alone, so clearing it here keeps a root set by one test
        // out of the next.
        for (const char* name : {"STT_TTS_ROOT"}) unsetenv(name);
        setenv("HOME", scratch.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
        setenv("STT_SPEAK_DUMP", "", 1);  // load lines land in timings.log as well
    }
    void TearDown() override { unsetenv("STT_SPEAK_DUMP"); }

    fs::path data() const { return scratch.path() / "local" / "com.olvenmark.stt"; }
    fs::path installed(const char* folder) const { return data() / "llm" / "tts" / folder; }
    // Two empty files are enough for the pack to be picked and for the Basic engine to load.
    // Returns the folder so that callers can build the expected text from it.
    fs::path make_basic(const fs::path& dir) {
        vl::fixture::write_file(dir / "espeak-ng", "");
        vl::fixture::write_file(dir / "espeak-ng-data" / "phondata", "");
        return dir;
    }
    std::string timings() const { return vl::fixture::read_file(data() / "speak" / "timings.log"); }

    // "Hq <folder>", "Basic <folder>" or "none" for each language.
    std::string picks(std::initializer_list<const char*> langs) {
        std::string out;
        for (const char* lang : langs) {
            // The code goes in and is printed unaltered, so " en" yields " en=none;" with its
            // leading space.
            auto pick = vl::pick_voice_pack(lang);
            out += std::string(lang) + "=" +
                   (pick ? std::string(vl::voice_kind_name(pick->kind)) + " " + pick->dir.string() : "none") + ";";
        }
        return out;
    }

    ScratchDir scratch{"voices"};
};

TEST(VoiceTables, CodesMatchWholeAndExactly) {
    EXPECT_EQ(vl::HQ_LANGUAGES.size(), 31u);
    EXPECT_EQ(vl::BASIC_VOICES.size(), 33u);
    EXPECT_EQ(vl::basic_voice_name("en"), "en-us");
    EXPECT_EQ(vl::basic_voice_name("zh"), "cmn");
    EXPECT_EQ(vl::basic_voice_name("zh-TW"), "cmn");
    EXPECT_EQ(vl::basic_voice_name("yue"), "yue");
    // No trimming, case folding or cutting back to the base language: "en-US" does not become
    // "en", while "zh-TW" passes above because it is a code of its own.
    for (const char* code : {"EN", "en-US", " en", "en_", "zh-tw", ""}) {
        EXPECT_FALSE(vl::hq_voice_language(code)) << code;
        EXPECT_FALSE(vl::basic_voice_language(code)) << code;
    }
    EXPECT_TRUE(vl::hq_voice_language("ja"));
    EXPECT_FALSE(vl::basic_voice_language("ja"));
}

TEST_F(Voices, HigherQualityPackServesFirstWhenComplete) {
    EXPECT_EQ(picks({"en"}), "en=none;");
    const std::string b = make_basic(installed("basic")).string(), h = installed("hq").string();
    EXPECT_EQ(picks({"ja", "en", "zh", "zh-TW"}),
              "ja=none;en=Basic " + b + ";zh=Basic " + b + ";zh-TW=Basic " + b + ";");

    vl::fixture::make_hq_pack(installed("hq"), {});  // no voice yet: incomplete
    EXPECT_EQ(picks({"en"}), "en=Basic " + b + ";");
    vl::fixture::write_file(installed("hq") / "voice_M4.json", "");
    // "zh" stays on Basic although the Hq pack is now complete, because the kind is chosen per
    // language.
    EXPECT_EQ(picks({"ja", "en", "zh", "zh-TW", "EN", "en-US", " en"}),
              "ja=Hq " + h + ";en=Hq " + h + ";zh=Basic " + b + ";zh-TW=Basic " +
                  b + ";EN=none;en-US=none; en=none;");

    // One lost model file rules out the whole pack. "en" drops back to Basic, but "ja" has no
    // Basic voice and ends with none.
    fs::remove(installed("hq") / "vocoder.int8.onnx");
    EXPECT_EQ(picks({"ja", "en"}), "ja=none;en=Basic " + b + ";");
}

TEST_F(Voices, PackRootFromTheEnvironmentComesFirstWhenComplete) {
    const fs::path root = scratch.path() / "root";
    setenv("STT_TTS_ROOT", root.c_str(), 1);
    vl::fixture::make_hq_pack(root / "hq", {});  // incomplete
    vl::fixture::make_hq_pack(installed("hq"), {"voice_F1.json"});
    make_basic(root / "basic");
    make_basic(installed("basic"));
    // Each pack is looked up by itself: hq falls through to the installed folder while basic still
    // comes from the root. For "de" the kind outweighs the place, since the installed Hq pack wins
    // over a complete Basic pack in the root.
    EXPECT_EQ(picks({"de", "zh"}),
              "de=Hq " + installed("hq").string() + ";zh=Basic " + (root / "basic").string() + ";");
}

TEST_F(Voices, StyleFollowsTheSettingWhenThePackHasIt) {
    const fs::path full = scratch.path() / "full";
    for (std::string_view style : {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"})
        vl::fixture::write_file(full / ("voice_" + std::string(style) + ".json"), "");
    const fs::path some = vl::fixture::make_hq_pack(scratch.path() / "some", {"voice_M4.json", "voice_F3.json"});
    vl::fixture::write_file(scratch.path() / "voice_.json", "");
    fs::create_directories(some / "voice_M1.json");  // a folder is no style
    const fs::path none = vl::fixture::make_hq_pack(scratch.path() / "none", {});

    struct Case {
        vl::VoiceKind kind;
        fs::path dir;
        std::optional<std::string> setting;
        std::string style;
    };
    // Basic ignores the folder and gives "f" for exactly "f", otherwise "m". Hq takes a setting
    // only if the pack has that style as a file. In `some`, which holds M4 and F3, the settings
    // M3, M1 and the path all end at F3.
    const Case cases[] = {
        {vl::VoiceKind::Basic, none, "f", "f"},
        {vl::VoiceKind::Basic, none, "F", "m"},
        {vl::VoiceKind::Basic, none, "female", "m"},
        {vl::VoiceKind::Basic, full, "M3", "m"},
        {vl::VoiceKind::Basic, none, std::nullopt, "m"},
        {vl::VoiceKind::Hq, full, "M3", "M3"},
        {vl::VoiceKind::Hq, full, "f", "F1"},
        {vl::VoiceKind::Hq, full, "F", "F1"},
        {vl::VoiceKind::Hq, full, std::nullopt, "F1"},
        {vl::VoiceKind::Hq, some, "M3", "F3"},
        {vl::VoiceKind::Hq, some, "M1", "F3"},
        {vl::VoiceKind::Hq, some, "../full/voice_M3", "F3"},
        {vl::VoiceKind::Hq, some, "", "F3"},
    };
    for (const Case& c : cases) {
        auto style = vl::pick_voice_style(c.kind, c.dir, c.setting);
        ASSERT_TRUE(style) << c.setting.value_or("(unset)") << ": " << style.error();
        EXPECT_EQ(*style, c.style) << c.dir << " " << c.setting.value_or("(unset)");
    }
    EXPECT_EQ(error_of(vl::pick_voice_style(vl::VoiceKind::Hq, none, "M3")),
              "no voice style found in " + none.string());
}

TEST_F(Voices, OneBasicEngineServesEveryBasicLanguage) {
    make_basic(installed("basic"));
    vl::fixture::EventLog events;
    vl::VoiceEngineSlot slot;
    vl::VoiceEngine* first = nullptr;
    // "de" twice covers a repeated language, "fr" a change of language within the same kind.
    for (const char* lang : {"de", "de", "fr"}) {
        auto engine = vl::load_voice_engine(events, slot, lang);
        ASSERT_TRUE(engine) << lang << ": " << engine.error();
        if (!first) first = *engine;
        EXPECT_EQ(*engine, first);
        EXPECT_EQ(vl::voice_kind(**engine), vl::VoiceKind::Basic);
        EXPECT_EQ(vl::voice_pack_folder(**engine), installed("basic"));
    }
    // An equal pointer alone could hide a reload into the same slot, so three calls must also
    // leave just one loading event.
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(speak:status {"state":"loading","message":null})"});
    const std::string prefix = "[speak] loaded Basic engine from " + installed("basic").string() + " in ";
    const std::string log = timings();
    // The duration varies, so only the text around it is compared. The first newline being the
    // last character proves that a single line was written.
    EXPECT_TRUE(log.starts_with(prefix) && log.ends_with(" ms\n") && log.find('\n') == log.size() - 1) << log;

    // The pack lost its data: the language has no voice, and the loaded engine stays.
    fs::remove(installed("basic") / "espeak-ng-data" / "phondata");
    EXPECT_EQ(error_of(vl::load_voice_engine(events, slot, "de")),
              "no downloaded voice pack covers the language code de");
    ASSERT_TRUE(slot);
    EXPECT_EQ(&*slot, first);
    EXPECT_EQ(vl::voice_kind(*slot), vl::VoiceKind::Basic);
    // The lookup fails before any loading is announced, so a refused language leaves no event and
    // no log line.
    EXPECT_TRUE(events.take().empty());
    EXPECT_EQ(timings(), log);
}

TEST_F(Voices, AnotherKindDropsTheLoadedEngineFirst) {
    make_basic(installed("basic"));
    vl::fixture::EventLog events;
    vl::VoiceEngineSlot slot;
    ASSERT_TRUE(vl::load_voice_engine(events, slot, "en"));
    (void)events.take();

    // The higher-quality pack is completed; its files are empty, so loading it cannot succeed.
    vl::fixture::make_hq_pack(installed("hq"), {"voice_F1.json"});
    // The same language now resolves to Hq, so the Basic engine in the slot no longer fits.
    auto hq = vl::load_voice_engine(events, slot, "en");
    EXPECT_FALSE(hq);
    EXPECT_FALSE(slot) << "the basic engine is released before the other kind loads";
    EXPECT_EQ(events.take(), std::vector<std::string>{R"(speak:status {"state":"loading","message":null})"});

    // "zh" has only the basic voice: loaded again.
    auto basic = vl::load_voice_engine(events, slot, "zh");
    // A failed load leaves the slot empty but usable, and the next call fills it again.
    ASSERT_TRUE(basic) << basic.error();
    EXPECT_EQ(vl::voice_kind(**basic), vl::VoiceKind::Basic);
}

}  // namespace
