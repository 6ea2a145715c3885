// The application as a user meets it: started for real under a private X display with a private
// sound server, the stand-in engine and a temporary home; driven through its pages (the test
// control channel runs scripts in them) and checked by what the pages show and what is stored.
#include <functional>

#include "journey.h"

using namespace e2e;

namespace {

// Clicks the first element matching `selector` whose text contains `label`.
bool click(AppRun& app, const std::string& window, const std::string& selector, const std::string& label) {
    json r = app.eval(window, "const el = [...document.querySelectorAll(" + json(selector).dump() +
                                  ")].find(e => e.innerText.includes(" + json(label).dump() +
                                  ")); if (!el) return false; el.click(); return true;");
    return r["value"] == true;
}

// Polls a condition of the test's own (a file the app writes) until it holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

}  // namespace

TEST_F(Journey, FirstStartShowsTheMainWindowAndSavesSettings) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    json windows = app->request({{"op", "windows"}})["value"];
    EXPECT_EQ(windows["main"]["visible"], true);
    EXPECT_EQ(windows["overlay"]["visible"], false);
    EXPECT_EQ(windows["indicator"]["visible"], false);
    for (const char* label : {"Listen", "Dictate", "Files", "Library", "Captions", "Settings"})
        EXPECT_NE(app->text().find(label), std::string::npos) << label;
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"))
        << app->text();
    app->screenshot("first-start");
    EXPECT_TRUE(fs::exists(build_dir / "e2e-screenshots/first-start.png"));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"lang", "en-US"}}}}), json({{"ok", nullptr}}));
    EXPECT_NE(read_file(settings_file()).find("\"lang\": \"en-US\""), std::string::npos);
    EXPECT_EQ(app->quit(), 0);
    EXPECT_EQ(app->log().find("Content Security Policy"), std::string::npos) << app->log();
}

// Two voices played into the speakers, captured as "sys:" with speaker labels from the app's own
// speaker worker: captions in the Listen view and the overlay, speaker chips on the lines, and the
// session with its speakers in the library.
TEST_F(Journey, LiveCaptionsAreShownAndStoredInTheLibrary) {
    // The worker kind of speaker model: a ".gguf" name with the speaker runtime beside it; our runtime
    // reads the probe model whatever its name.
    fs::path speaker_model = home_ / "speakers.gguf";
    fs::create_symlink(build_dir / "fixtures/diar/models/probe.onnx", speaker_model);
    std::ofstream(settings_file()) << R"({"speakerLabels": true})";
    auto app = start({}, {"DIAR_MODEL=" + speaker_model.string(), "DIAR_RUNTIME=" + (build_dir / "speaker-runtime").string()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    EXPECT_EQ(app->invoke("diar_info")["ok"]["available"], true);

    // Captions on from the Captions view; the overlay records every caption it is sent.
    ASSERT_TRUE(click(*app, "main", ".nav-item", "Captions"));
    ASSERT_TRUE(click(*app, "main", "button.toggle", "Show captions"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('button.toggle').innerText === 'Hide captions';"));
    EXPECT_EQ(app->request({{"op", "windows"}})["value"]["overlay"]["visible"], true);
    EXPECT_TRUE(eventually([&] { return read_file(settings_file()).find("\"subtitles\": true") != std::string::npos; }))
        << read_file(settings_file());
    app->eval("overlay", "window.__captions = []; const deliver = window.__velloranEvent; window.__velloranEvent = "
                         "(e, p) => { if (e === 'subtitle:update') window.__captions.push(p); deliver(e, p); }; return true;");
    ASSERT_TRUE(click(*app, "main", ".nav-item", "Listen"));

    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';"));
    auto playing = pulse_->start_playing("speakers", vl::fixture::audio_fixture("speech.wav"));
    ASSERT_TRUE(playing) << playing.error();
    // Captions grow in the Listen view and show in the overlay while the speech plays.
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.transcript').innerText.trim().length > 0;"))
        << app->text();
    EXPECT_TRUE(app->wait_for("overlay", "const m = document.querySelector('.caption .main'); return !!m && m.innerText.trim().length > 0;"))
        << app->text("overlay");
    // The picture shows the overlay and, when it is named before the speech ends, the first line's chip.
    app->wait_for("main", "return !!document.querySelector('.transcript .line .chip');", 8s);
    // The overlay paints on its own; the picture waits for it too.
    app->eval("overlay", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
    app->screenshot("live-captions");
    EXPECT_EQ(playing->wait().value_or(-1), 0);
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));

    // Every line of the session is named once the labels are final: chips on the lines.
    EXPECT_TRUE(app->wait_for("main", "return document.querySelectorAll('.transcript .line .chip').length > 0;", 20s))
        << app->text();
    json chips = app->eval("main", "return [...document.querySelectorAll('.transcript .line .chip')].map(c => c.innerText);")["value"];
    for (const auto& chip : chips) EXPECT_TRUE(chip.get<std::string>().starts_with("Speaker ")) << chip;

    ASSERT_TRUE(app->wait_for("main",
                              "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}); return r.length === 1 && (r[0].words ?? 0) > 0;",
                              20s))
        << app->invoke("library_list").dump();
    json sessions = app->invoke("library_list")["ok"];
    EXPECT_EQ(sessions[0]["kind"], "listen");
    // Every line shown with a speaker keeps one in the library, the last line too (its speaker is
    // known before the line is stored).
    const std::string chip_lines =
        "[...document.querySelectorAll('.transcript .line')].map(l => !!l.querySelector('.chip'))";
    ASSERT_TRUE(app->wait_for("main",
                              "const id = (await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}))[0].id; const d = await "
                              "window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', cmd:'library_get', "
                              "args:{session:id}}); const shown = " + chip_lines + "; return d.lines.length === shown.length && "
                              "d.lines.every((l, i) => (l.speaker !== null) === shown[i]);",
                              20s))
        << app->invoke("library_get", {{"session", sessions[0]["id"]}}).dump() << app->eval("main", "return " + chip_lines + ";").dump();
    json detail = app->invoke("library_get", {{"session", sessions[0]["id"]}})["ok"];
    ASSERT_FALSE(detail["lines"].empty()) << detail.dump();
    int labelled = 0;
    for (const auto& line : detail["lines"])
        if (!line["speaker"].is_null()) {
            ++labelled;
            EXPECT_LT(line["speaker"].get<int>(), 4);
        }
    EXPECT_GT(labelled, 0) << detail.dump();
    std::string shown = app->text();
    json captions = app->eval("overlay", "return window.__captions;")["value"];
    for (const auto& line : detail["lines"]) {
        std::string text = line["text"];
        EXPECT_NE(shown.find(text.substr(0, std::min<size_t>(text.size(), 12))), std::string::npos) << text;
    }
    // The overlay was sent the committed lines.
    std::string last_line = detail["lines"].back()["text"];
    bool captioned = false;
    for (const auto& c : captions) captioned = captioned || c["line"].get<std::string>().find(last_line) != std::string::npos;
    EXPECT_TRUE(captioned) << last_line << "\n" << captions.dump();

    std::string first_line = detail["lines"][0]["text"];
    std::string word = first_line.substr(0, first_line.find(' '));
    json found = app->invoke("library_search", {{"query", word}})["ok"];
    ASSERT_EQ(found.size(), 1u) << word;
    EXPECT_EQ(found[0]["id"], sessions[0]["id"]);
    EXPECT_EQ(app->log().find("speaker-label engine failed"), std::string::npos) << app->log();
}

TEST_F(Journey, FileDroppedOnTheWindowIsTranscribedAndExported) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    std::string mp3 = vl::fixture::audio_fixture("speech.mp3").string();
    app->request({{"op", "emit"}, {"event", "window:drag-drop"}, {"payload", {{"kind", "drop"}, {"paths", {mp3}}}}});
    // The drop shows the Files view with the job, which finishes and is stored in the library.
    ASSERT_TRUE(app->wait_for("main",
                              "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}); return r.length === 1;",
                              60s))
        << app->text();
    EXPECT_NE(app->text().find("speech.mp3"), std::string::npos);
    fs::path txt = home_ / "out.txt", docx = home_ / "out.docx";
    EXPECT_EQ(app->invoke("save_text_file", {{"path", txt.string()}, {"contents", "hello\n"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(read_file(txt), "hello\n");
    EXPECT_EQ(app->invoke("save_docx", {{"path", docx.string()}, {"title", "T"}, {"paragraphs", {{{"text", "a"}, {"label", nullptr}}}}}),
              json({{"ok", nullptr}}));
    auto unzip = vl::ChildProcess::spawn("/usr/bin/unzip", {"-tq", docx.string()}, {.stdout_mode = vl::StdioMode::null});
    ASSERT_TRUE(unzip);
    EXPECT_EQ(unzip->wait(), 0);
}

TEST_F(Journey, HiddenStartThenRestartKeepsSettingsAndLibrary) {
    auto app = start({"--hidden"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app->request({{"op", "windows"}})["value"]["main"]["visible"], false);
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"lang", "de-DE"}, {"subtitles", true}}}}), json({{"ok", nullptr}}));
    json session = app->invoke("library_start_session", {{"kind", "listen"}, {"source", nullptr}})["ok"];
    ASSERT_TRUE(session.is_number());
    EXPECT_TRUE(app->invoke("library_add_line", {{"session", session}, {"text", "kept across restarts"}})["ok"].is_number());
    EXPECT_EQ(app->invoke("library_end_session", {{"session", session}, {"durationMs", 1000}, {"words", 3}}),
              json({{"ok", true}}));
    EXPECT_EQ(app->quit(), 0);

    auto again = start();
    ASSERT_FALSE(HasFatalFailure());
    json windows = again->request({{"op", "windows"}})["value"];
    EXPECT_EQ(windows["main"]["visible"], true);
    EXPECT_EQ(windows["overlay"]["visible"], true);  // captions were on
    EXPECT_EQ(again->invoke("get_settings")["ok"]["lang"], "de-DE");
    EXPECT_EQ(again->invoke("library_search", {{"query", "restarts"}})["ok"].size(), 1u);
}

TEST_F(Journey, SoundServerGoneMidSessionEndsTheSessionWithANotice) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';"));
    pulse_->kill_now();
    EXPECT_TRUE(app->wait_for("main", "return !!document.querySelector('.toast');", 20s)) << app->text();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';", 20s))
        << app->text();
    EXPECT_EQ(app->invoke("stop_listening"), json({{"error", "not listening"}}));
}
