// Translation downloaded and spoken: the Settings view fetches the language-model runtime and
// then the translation model from the loopback model server, the toolbar turns translation to
// German on, and spoken translation fetches the basic voices. A live session of system audio
// shows each line's translation under it and in the overlay, the library keeps them, and the
// voice is heard on the device chosen in "Play on"; played on the captured device instead, the
// microphone gate keeps it out of the captions.
#include <regex>

#include "ai_steps.h"

using namespace e2e;

namespace {

const fs::path app_data = "data/com.olvenmark.stt";
const std::string runtime_package = "llama-v0.9.0-linux-x64.zip";
const std::string translate_model = "Hy-MT2-1.8B-Q4_K_M.gguf";
const std::string basic_voices = "velloran/espeak-ng/espeak-ng-1.51-linux-x64.zip";

// The two sentences of the stand-in engine's fixtures, played one at a time.
const std::vector<fs::path> sentences = {build_dir / "fixtures/engine/sentence1.wav",
                                         build_dir / "fixtures/engine/sentence2.wav"};

// The Listen view's lines and the translations under them, as shown.
json shown_lines(AppRun& app) {
    return app.eval("main", "return [...document.querySelectorAll('.transcript .line')].map(l => ({text: "
                            "l.querySelector('.text').innerText.trim(), translation: "
                            "document.querySelector(`[data-translation=\"${l.dataset.line}\"] .text`)?.innerText.trim() ?? null}));")
        ["value"];
}

// Some recorded text is "Engine N%" with N strictly between 0 and 100.
bool engine_part_way(const json& texts) {
    const std::regex engine("^Engine (\\d+)%");
    for (const json& t : texts) {
        std::smatch m;
        const std::string text = t;
        if (std::regex_search(text, m, engine) && std::stoi(m[1]) > 0 && std::stoi(m[1]) < 100) return true;
    }
    return false;
}

// The index of the first recorded value that starts with `prefix`, or the list's size.
size_t first_with(const json& values, const std::string& prefix) {
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].get<std::string>().starts_with(prefix)) return i;
    return values.size();
}

class TranslationJourney : public Journey {
protected:
    // A live session from the Listen button to Stop, in which each sentence is played into the
    // speakers once the translation of the one before has been read aloud, so that no sentence
    // is played while the voice speaks.
    void live_session() {
        app_->eval("main", "window.__spoken = []; return true;");
        ASSERT_TRUE(app_->click(".main-button", "Listen"));
        ASSERT_TRUE(app_->wait_for("main", listening))
            << app_->text();
        for (size_t i = 0; i < sentences.size(); ++i) {
            ASSERT_TRUE(pulse_->play("speakers", sentences[i]));
            ASSERT_TRUE(app_->wait_for("main", "return window.__spoken.filter(s => s.state === 'done').length === " +
                                                   std::to_string(i + 1) + ";", 60s))
                << app_->text() << app_->eval("main", "return window.__spoken;")["value"].dump() << app_->log();
            // The gate stays closed for a moment after the last sound.
            std::this_thread::sleep_for(500ms);
        }
        ASSERT_TRUE(app_->click(".main-button", "Stop"));
        ASSERT_TRUE(app_->wait_for("main", ready)) << app_->text();
    }

    std::unique_ptr<AppRun> app_;
};

}  // namespace

TEST_F(TranslationJourney, DownloadedTranslationIsShownStoredAndSpokenOnTheChosenDevice) {
    ModelServer models(home_ / "model-server");
    // The runtime and the model arrive over about two seconds and one, so that their progress
    // shows on the way.
    models.slow(runtime_package, 1 << 20, 60);
    models.slow(translate_model, 1 << 16, 120);
    ASSERT_TRUE(pulse_->add_null_sink({.name = "voice", .description = "Test Voice"}));
    app_ = start({}, {models.env()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app_->wait_for("main", ready));

    // Settings → AI models → "Download" on Translation: the runtime first, shown in that row as
    // "Engine N%", then the model by itself.
    ASSERT_TRUE(app_->click(".nav-item", "Settings"));
    ASSERT_TRUE(app_->wait_for("main", "return " + row_control("translate") + " === 'Download';")) << app_->text();
    ASSERT_TRUE(record_changes(*app_, "__row", row_control("translate")));
    ASSERT_TRUE(record_changes(*app_, "__notes", "document.querySelector('.settings-view > .note')?.innerText"));
    ASSERT_TRUE(app_->click("[data-row=translate] button", "Download"));
    ASSERT_TRUE(app_->wait_for("main", "return " + row_control("translate") + " === 'Installed';", 60s))
        << app_->text() << app_->log();
    const json row = recorded(*app_, "__row");
    EXPECT_TRUE(engine_part_way(row)) << row;
    // The model's own progress follows the runtime's in the same row.
    size_t model_part = first_with(row, "Engine");
    while (model_part < row.size() && row[model_part].get<std::string>().starts_with("Engine")) ++model_part;
    ASSERT_LT(model_part, row.size()) << row;
    EXPECT_TRUE(std::regex_search(row[model_part].get<std::string>(), std::regex("^(…|\\d+%)\n✕$"))) << row;
    EXPECT_TRUE(recorded_last(*app_, "__notes", "AI model installed.")) << recorded(*app_, "__notes");
    const json notes = recorded(*app_, "__notes");
    EXPECT_LT(first_with(notes, "AI engine installed."), first_with(notes, "AI model installed.")) << notes;
    EXPECT_EQ(fetched(models), (std::vector<std::string>{ModelServer::path(runtime_package),
                                                          ModelServer::path(translate_model)}));
    EXPECT_TRUE(fs::exists(home_ / app_data / "llm/bin/libllama.v0.9.0.so"));
    EXPECT_EQ(read_file(home_ / app_data / "llm" / translate_model), read_file(models.served(translate_model)));

    // German in the toolbar; spoken translation on, which fetches the basic voices.
    ASSERT_TRUE(app_->click(".nav-item", "Listen"));
    ASSERT_TRUE(choose(*app_, "select[title='Translate transcript lines with the local AI model']", "de"));
    ASSERT_TRUE(settings_hold(*app_, "s.translateLang === 'de'"));
    ASSERT_TRUE(app_->wait_for("main", "return !!document.querySelector('.speak-card');")) << app_->text();
    EXPECT_NE(app_->text().find("The basic voices are a one-time download."), std::string::npos) << app_->text();
    ASSERT_TRUE(app_->click(".speak-card .switch-row", "Read each translated sentence aloud"));
    const std::string play_on = ".speak-card select[title^='The device the translated voice plays on']";
    ASSERT_TRUE(app_->wait_for("main", "return !!document.querySelector(\"" + play_on + "\");", 60s))
        << app_->text() << app_->log();
    EXPECT_EQ(fetched(models).back(), ModelServer::path(basic_voices));
    EXPECT_TRUE(fs::exists(home_ / app_data / "llm/tts/basic/espeak-ng"));
    EXPECT_EQ(app_->eval("main", "return [...document.querySelector('.speak-card select').options].map(o => o.text);")["value"],
              json({"Male", "Female"}));
    ASSERT_TRUE(choose(*app_, play_on, "Test Voice"));
    // The speakers are captured; the voice plays on the second device.
    ASSERT_TRUE(choose(*app_, "select[title='Microphone or system audio']", "sys:Test Speakers"));
    ASSERT_TRUE(settings_hold(*app_, "s.speakTranslation === true && s.speakDevice === 'Test Voice' && "
                                     "s.device === 'sys:Test Speakers'"))
        << app_->invoke("get_settings").dump();

    // The floating captions, whose shown text is recorded.
    ASSERT_TRUE(app_->click(".nav-item", "Captions"));
    ASSERT_TRUE(app_->click("button.toggle", "Show captions"));
    ASSERT_TRUE(app_->wait_for("overlay", "return !!document.querySelector('.caption');"));
    ASSERT_TRUE(record_changes(*app_, "__caption", "document.querySelector('.caption .main')?.innerText", "overlay"));
    ASSERT_TRUE(app_->click(".nav-item", "Listen"));
    app_->eval("main", "const deliver = window.__velloranEvent; window.__velloranEvent = (e, p) => { "
                       "if (e === 'speak:progress') window.__spoken.push(p); deliver(e, p); }; return true;");

    auto voice = pulse_->start_recording("voice.monitor", 48000, 1);
    ASSERT_TRUE(voice) << voice.error();
    live_session();
    ASSERT_FALSE(HasFatalFailure());
    auto heard = voice->stop();
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_GT(vl::fixture::peak(*heard), 0.05f) << "the voice is not heard on the device chosen in Play on";

    // One line per sentence, each with its translation under it, in the overlay and stored.
    const json lines = shown_lines(*app_);
    ASSERT_EQ(lines.size(), sentences.size()) << app_->text();
    for (const json& line : lines) {
        EXPECT_FALSE(line["text"].get<std::string>().empty()) << lines;
        EXPECT_EQ(line["translation"], fixed_texts::translate) << lines;
    }
    const json caption = recorded(*app_, "__caption", "overlay");
    EXPECT_NE(std::find(caption.begin(), caption.end(), json(fixed_texts::translate)), caption.end()) << caption;
    ASSERT_TRUE(app_->wait_for_library("r.length === 1 && r[0].durationMs !== null && r[0].translated === true", 30s))
        << app_->invoke("library_list").dump();
    const json session = app_->invoke("library_list")["ok"][0];
    const json detail = app_->invoke("library_get", {{"session", session["id"]}})["ok"];
    json stored = json::array();
    for (const json& line : detail["lines"])
        stored.push_back({{"text", line["text"]}, {"translation", line["translation"]}});
    EXPECT_EQ(stored, lines);
    app_->screenshot("translation-downloaded-and-spoken");

    // The voice on the captured device: the microphone gate keeps it out of the captions, which
    // hold the same lines as before.
    ASSERT_TRUE(choose(*app_, play_on, "Test Speakers"));
    ASSERT_TRUE(settings_hold(*app_, "s.speakDevice === 'Test Speakers'"));
    ASSERT_TRUE(app_->click(".transcript-footer button", "Clear"));
    ASSERT_TRUE(app_->wait_for("main", "return document.querySelectorAll('.transcript .line').length === 0;"));
    live_session();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(shown_lines(*app_), lines);
    EXPECT_EQ(app_->quit(), 0);
    const std::string log = app_->log();
    EXPECT_NE(log.find("[speak] prepared (microphone gate off)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[speak] prepared (microphone gate on)\n"), std::string::npos) << log;
}
