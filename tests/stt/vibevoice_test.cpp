// VibeVoice on the inference worker: file jobs and live sessions on the generated pack and the
// real runtimes, with their events and the dictation sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_fixtures.h"
#include "decode.h"
#include "resample.h"
#include "stt_support.h"
#include "vibevoice_support.h"

namespace vl {
namespace {
using namespace vl::test;
using ::testing::HasSubstr;

// The pack as the worker holds it, loaded once per test program.
std::shared_ptr<VibeVoiceSession> pack_session() {
    static std::shared_ptr<VibeVoiceSession> session = [] {
        auto loaded = load_vibevoice_pack(vv_pack / "vibevoice-manifest.json", runtime_dir, false);
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::make_shared<VibeVoiceSession>(std::move(*loaded));
    }();
    return session;
}

// A private roaming folder whose settings file holds `custom_words`.
class SettingsFolder {
public:
    explicit SettingsFolder(std::optional<std::vector<std::string>> custom_words = std::nullopt) {
        fs::create_directories(dir_.path() / "com.olvenmark.stt");
        nlohmann::json settings = nlohmann::json::object();
        if (custom_words) settings["customWords"] = *custom_words;
        std::ofstream(dir_.path() / "com.olvenmark.stt" / "settings.json") << settings.dump();
    }

private:
    TempDir dir_;
    ScopedEnv appdata_{"APPDATA", dir_.path().string()};
};

std::vector<nlohmann::json> payloads(const Recorder& app, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const Event& e : app.only({name})) out.push_back(nlohmann::json::parse(e.payload));
    return out;
}

// Samples at 24000 Hz that the file gives, resampled packet by packet as its decoding yields them.
size_t samples_at_24k(const fs::path& file) {
    std::optional<LinearResampler> resampler;
    std::vector<float> out;
    auto decoded = decode_audio_stream(file, [&](std::span<const float> mono, uint32_t rate) -> Result<> {
        if (!resampler) resampler = make_resampler(rate, 24000);
        resample_linear(*resampler, mono, out);
        return {};
    });
    EXPECT_TRUE(decoded);
    return out.size();
}

TranscribeFile file_request(uint64_t id, const fs::path& path) {
    return TranscribeFile{id, path.string(), "de", {}, std::vector<std::string>{"ignored"}};
}

TEST(VibeVoiceFile, OneClipOfTheFinalSegments) {
    SettingsFolder settings({{"Olvenmark", "Velloran"}});
    SpeechEngine engine = VibeVoiceEngine{pack_session(), false};
    for (const char* name : {"speech.wav", "speech.mp3", "speech_44k_stereo.wav"}) {
        SCOPED_TRACE(name);
        const fs::path file = fixture::audio_fixture(name);
        Recorder app;
        WorkerStatus status;
        SpeakerLabelerCache labelers;
        transcribe_file_job(app, status, engine, labelers, file_request(21, file));

        // The settings file's words, not the request's.
        EXPECT_EQ(pack_session()->custom_words, "Olvenmark,Velloran");
        std::vector<std::string> names;
        for (const Event& e : app.all())
            if (names.empty() || names.back() != e.name) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"file:start", "stt:status", "file:vibevoice", "file:result",
                                                   "stt:status"}));
        EXPECT_EQ(app.lines({"stt:status"}), (std::vector<std::string>{R"(stt:status {"state":"transcribing","message":null})",
                                                                       R"(stt:status {"state":"ready","message":null})"}));

        std::vector<nlohmann::json> finals;
        size_t partials = 0;
        for (const nlohmann::json& p : payloads(app, "file:vibevoice")) {
            EXPECT_EQ(p["id"], 21);
            if (p["chunk"]["partial"] == true) ++partials;
            else finals.push_back(p["chunk"]);
        }
        EXPECT_GT(partials, 0u);
        ASSERT_EQ(finals.size(), 3u);  // about 7.8 s: windows of 70400, 70400 and the rest

        auto results = payloads(app, "file:result");
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(results[0]["ok"], true) << results[0].dump();
        const std::string json = results[0]["json"].get<std::string>();
        EXPECT_THAT(json, testing::StartsWith(R"([{"chunks":[{"end":)"));
        auto clips = nlohmann::json::parse(json);
        ASSERT_TRUE(clips.is_array());
        ASSERT_EQ(clips.size(), 1u);
        const nlohmann::json& clip = clips[0];
        EXPECT_EQ(clip["model"], "vibevoice");
        EXPECT_EQ(clip["timingQuality"], "chunk");
        EXPECT_EQ(clip["chunks"], nlohmann::json(finals));
        EXPECT_EQ(clip["text"], " hello world. hello world. hello world.");  // the turns, labels left out
        EXPECT_EQ(clip["duration"].get<double>(), double(samples_at_24k(file)) / 24000);
        EXPECT_NEAR(clip["duration"].get<double>(), 7.8, 0.1);
    }
}

TEST(VibeVoiceFile, RefusalsEndInOneFailedResult) {
    SpeechEngine engine = VibeVoiceEngine{pack_session(), true};
    const fs::path speech = fixture::audio_fixture("speech.wav");
    const std::string missing = "/nonexistent/speech.wav";
    struct Case {
        std::optional<std::vector<std::string>> custom_words;
        fs::path file;
        std::string error;
    };
    const Case cases[] = {
        {std::vector<std::string>{std::string(2048, 'a'), std::string(2048, 'b')}, speech, "too many custom words"},
        {std::nullopt, fixture::audio_fixture("rate_change.mp3"), "The audio sample rate changed inside this file."},
        {std::nullopt, missing, "cannot open " + missing + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SettingsFolder settings(c.custom_words);
        Recorder app;
        WorkerStatus status;
        SpeakerLabelerCache labelers;
        transcribe_file_job(app, status, engine, labelers, file_request(5, c.file));
        auto results = payloads(app, "file:result");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], (nlohmann::json{{"id", 5}, {"ok", false}, {"json", nullptr}, {"error", c.error}}));
        EXPECT_EQ(app.all().front().name, "file:start");
        EXPECT_EQ(app.all().back().payload, R"({"state":"ready","message":null})");
        if (c.file == speech) EXPECT_TRUE(app.only({"file:vibevoice"}).empty());
    }
}

}  // namespace
}  // namespace vl
