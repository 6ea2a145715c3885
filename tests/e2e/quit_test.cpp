// Quitting whatever runs: a session starting or running with speaker labels, a file job, a
// download that ends during the quit, a translation being generated, a sentence being spoken, the
// VibeVoice engine loading. Every quit ends the process with exit code 0 and no crash report
// (which are on here). Each case runs its 20 rounds in its own test: 140 quits in all.
#include "basic_voices.h"
#include "model_server.h"

using namespace e2e;

namespace {

// Posts a command without waiting for its answer: the quit comes while it still runs.
void post(AppRun& app, const std::string& command, const json& args) {
    app.eval("main", "window.webkit.messageHandlers.velloran.postMessage(" +
                         json({{"kind", "invoke"}, {"cmd", command}, {"args", args}}).dump() + "); return true;");
}

// Records in window.__events the payloads of the main page's events of one name.
bool record_events(AppRun& app, const std::string& name) {
    return app.eval("main", "window.__events = []; const deliver = window.__velloranEvent; window.__velloranEvent = "
                            "(e, p) => { if (e === " + json(name).dump() + ") window.__events.push(p); deliver(e, p); }; "
                            "return true;")["value"] == true;
}

class QuitDuring : public Journey, public ::testing::WithParamInterface<const char*> {
protected:
    // What the case needs before the app starts: files, settings, sound devices; the run's
    // environment.
    std::vector<std::string> prepare(std::string_view name) {
        const fs::path models = build_dir / "fixtures/models/llm";
        const std::string llm_dir = "LLM_DIR=" + (fs::path(VELLORAN_DEPS_DIR) / "llama/lib").string();
        if (name == "SessionWithSpeakerLabels") {
            const fs::path speaker_model = home_ / "speakers.gguf";
            if (!fs::exists(fs::symlink_status(speaker_model)))
                fs::create_symlink(build_dir / "fixtures/diar/models/probe.onnx", speaker_model);
            std::ofstream(settings_file()) << R"({"speakerLabels": true})";
            return {"DIAR_MODEL=" + speaker_model.string(), "DIAR_RUNTIME=" + (build_dir / "speaker-runtime").string()};
        }
        if (name == "DownloadEnding") {
            if (!model_server_) {
                model_server_ = std::make_unique<ModelServer>(home_ / "model-server");
                // 236 bytes in pieces of 64, one every 120 ms: the progress event after 200 ms
                // comes with the last piece still to come.
                model_server_->slow(tier_file("q4_k"), 64, 120);
            }
            // Each round downloads anew, with the speech model of the run.
            fs::remove(home_ / "data/com.olvenmark.stt/models" / tier_file("q4_k"));
            std::ofstream(settings_file()) << "{}";
            return {model_server_->env()};
        }
        if (name == "Translation")
            return {llm_dir, "LLM_TRANSLATE_MODEL=" + (models / "Hy-MT2-1.8B-Q4_K_M.gguf").string(),
                    "LLM_MODEL=" + (models / "gemma-4-E2B-it-Q4_K_M.gguf").string()};
        if (name == "SpokenSentence") {
            if (!fs::exists(home_ / "data/com.olvenmark.stt/llm/tts/basic")) {
                install_basic_voices(home_ / "data");
                EXPECT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "speakers"));
            }
            std::ofstream(settings_file()) << R"({"speakTranslation": true, "translateLang": "de"})";
            return {"STT_SPEAK_DUMP=1"};
        }
        if (name == "VibeVoiceLoading")
            return {llm_dir, "STT_MODEL=" + (build_dir / "fixtures/vibevoice/pack/vibevoice-manifest.json").string()};
        return {};
    }

    // Starts the work that the quit interrupts; `round` varies the moment of the quit.
    void begin(std::string_view name, AppRun& app, int round) {
        if (name == "SessionStart") {
            post(app, "start_listening", {{"device", "sys:"}, {"lang", nullptr}});
            if (round % 2) {
                EXPECT_TRUE(app.wait_for("main", listening));
            }
        } else if (name == "SessionWithSpeakerLabels") {
            // One short sentence: the first caption line comes at its end.
            speech_ = pulse_->start_playing("speakers", build_dir / "fixtures/engine/sentence2.wav");
            EXPECT_TRUE(speech_) << speech_.error();
            EXPECT_EQ(app.invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
            // Later rounds quit once captions (and so the labels' work) have begun.
            if (round % 2) {
                EXPECT_TRUE(app.wait_for("main", "return document.querySelectorAll('.transcript .line').length > 0;", 30s));
            }
        } else if (name == "FileJob") {
            post(app, "transcribe_file",
                 {{"id", 1}, {"path", vl::fixture::audio_fixture("speech.wav").string()}, {"lang", nullptr}});
        } else if (name == "DownloadEnding") {
            // The quit comes with the last piece still to come.
            ASSERT_TRUE(record_events(app, "model:progress"));
            EXPECT_EQ(app.invoke("download_model", {{"quant", "q4_k"}}), json({{"ok", nullptr}}));
            EXPECT_TRUE(app.wait_for("main", "return window.__events.some(p => p.total > 0 && p.received + 64 >= p.total);", 30s));
        } else if (name == "Translation") {
            post(app, "llm_translate", {{"id", 7}, {"lang", "fr"}, {"text", "Good morning"}});
        } else if (name == "SpokenSentence") {
            EXPECT_EQ(app.invoke("start_listening", {{"device", "Test Mic"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
            EXPECT_TRUE(app.wait_for("main", listening));
            EXPECT_EQ(app.invoke("speak_sentence", {{"id", round}, {"lang", "de"}, {"text", "Guten Morgen, wie geht es dir heute?"}}),
                      json({{"ok", nullptr}}));
            // Later rounds quit once the sentence plays.
            const fs::path timings = home_ / "data/com.olvenmark.stt/speak/timings.log";
            if (round % 2) {
                EXPECT_TRUE(eventually([&] {
                    return read_file(timings).find("[speak] #" + std::to_string(round) + " ") != std::string::npos;
                })) << read_file(timings);
            }
        }
        // VibeVoiceLoading: the quit comes as the engine loads after the start.
    }

    std::unique_ptr<ModelServer> model_server_;
    vl::Result<vl::fixture::CheckedChild> speech_ = vl::fail("not playing");
};

TEST_P(QuitDuring, EveryQuitExitsCleanly) {
    const std::string name = GetParam();
    fs::remove(home_ / "config/com.olvenmark.stt/no_analytics.txt");
    const fs::path crash_file = home_ / "config/com.olvenmark.stt/crash-pending.json";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto env = prepare(name);
        ASSERT_FALSE(HasFatalFailure());
        auto app = start({}, env);
        ASSERT_FALSE(HasFatalFailure());
        if (name != "VibeVoiceLoading") {
            ASSERT_TRUE(app->wait_for("main", ready, 60s)) << app->log();
        }
        begin(name, *app, round);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(app->quit(), 0) << app->log();
        EXPECT_FALSE(fs::exists(crash_file)) << read_file(crash_file);
        speech_ = vl::fail("not playing");  // the player, if any, is stopped
    }
}

INSTANTIATE_TEST_SUITE_P(Work, QuitDuring,
                         ::testing::Values("SessionStart", "SessionWithSpeakerLabels", "FileJob", "DownloadEnding",
                                           "Translation", "SpokenSentence", "VibeVoiceLoading"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
