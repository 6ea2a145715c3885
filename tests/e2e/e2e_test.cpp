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

// The newest library session once `count` sessions are stored, with its lines.
json stored_session(AppRun& app, size_t count) {
    const std::string list = "(await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', cmd:'library_list', args:{}}))";
    EXPECT_TRUE(app.wait_for("main", "const r = " + list + "; return r.length === " + std::to_string(count) +
                                         " && r[0].durationMs !== null;"))
        << app.invoke("library_list").dump();
    json sessions = app.invoke("library_list")["ok"];
    if (sessions.empty()) return json::object();
    return app.invoke("library_get", {{"session", sessions[0]["id"]}})["ok"];
}

// The Files card's transcript as shown: one {label, text} per paragraph, label the chip or null.
json shown_turns(AppRun& app) {
    return app.eval("main", "return [...document.querySelectorAll('.job-card .transcript p')].map(p => ({label: "
                            "p.querySelector('.speaker-chip')?.innerText ?? null, text: [...p.childNodes].filter(n => "
                            "n.nodeType === Node.TEXT_NODE).map(n => n.textContent).join('').trim()}));")["value"];
}

// A stored session's lines in the same shape.
json stored_turns(const json& session) {
    json out = json::array();
    for (const auto& line : session.value("lines", json::array()))
        out.push_back({{"label", line["speaker"].is_null() ? json() : json("Speaker " + std::to_string(line["speaker"].get<int>() + 1))},
                       {"text", line["text"]}});
    return out;
}

// What the TXT export of these turns holds, and the text of their DOCX paragraphs.
std::string turns_text(const json& turns, const std::string& separator = "\n") {
    std::string out;
    for (const auto& turn : turns) {
        if (&turn != &turns.front()) out += separator;
        if (!turn["label"].is_null()) out += turn["label"].get<std::string>() + ": ";
        out += turn["text"].get<std::string>();
    }
    return out;
}
std::string docx_body(const json& turns) { return turns_text(turns, ""); }

// Runs a view's export button with the save dialog answered by `path`; returns the dialog's
// options as the page offered them, once the file is written.
json export_through_page(AppRun& app, const std::string& selector, const std::string& label, const fs::path& path) {
    app.eval("main", "const h = window.webkit.messageHandlers.velloran; if (!window.__post) { window.__post = "
                     "h.postMessage.bind(h); h.postMessage = (m) => { if (m?.kind === 'dialog' && m.dialog === 'save') "
                     "{ window.__offered = m.options; return Promise.resolve(window.__savePath); } return window.__post(m); }; }"
                     "window.__savePath = " + json(path.string()).dump() + "; window.__offered = null; return true;");
    EXPECT_TRUE(click(app, "main", selector, label)) << label;
    EXPECT_TRUE(eventually([&] { return fs::exists(path); })) << path;
    return app.eval("main", "return window.__offered;")["value"];
}

// The DOCX passes unzip's test; the text of its body (the XML without its tags).
std::string docx_text(const fs::path& docx) {
    auto test = vl::fixture::CheckedChild::spawn("/usr/bin/unzip", {"-tq", docx.string()},
                                                 {.stdout_mode = vl::StdioMode::null});
    EXPECT_TRUE(test && test->wait().value_or(-1) == 0) << docx;
    auto body = vl::fixture::CheckedChild::spawn("/usr/bin/unzip", {"-p", docx.string(), "word/document.xml"},
                                                 {.stdout_mode = vl::StdioMode::pipe});
    if (!body) return "";
    std::string xml = vl::read_to_end(body->stdout_fd().get()).value_or("");
    EXPECT_EQ(body->wait().value_or(-1), 0);
    EXPECT_NE(xml.find("<w:body>"), std::string::npos) << xml;
    std::string text;
    bool in_tag = false;
    for (char c : xml) {
        if (c == '<' || c == '>') in_tag = c == '<';
        else if (!in_tag) text += c;
    }
    return text;
}

}  // namespace

TEST_F(Journey, FirstStartShowsTheMainWindowAndSavesSettings) {
    first_start_ = true;
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    json windows = app->request({{"op", "windows"}})["value"];
    EXPECT_EQ(windows["main"]["visible"], true);
    EXPECT_EQ(windows["overlay"]["visible"], false);
    EXPECT_EQ(windows["indicator"]["visible"], false);
    for (const char* label : {"Listen", "Dictate", "Files", "Library", "Captions", "Settings"})
        EXPECT_NE(app->text().find(label), std::string::npos) << label;
    EXPECT_TRUE(app->wait_for("main", ready))
        << app->text();
    app->screenshot("first-start");
    EXPECT_TRUE(fs::exists(build_dir / "e2e-screenshots/first-start.png"));
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"lang", "en-US"}}}}), json({{"ok", nullptr}}));
    EXPECT_NE(read_file(settings_file()).find("\"lang\": \"en-US\""), std::string::npos);
    EXPECT_EQ(app->quit(), 0);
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
    ASSERT_TRUE(app->wait_for("main", ready));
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
    ASSERT_TRUE(app->wait_for("main", listening));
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
    ASSERT_TRUE(app->wait_for("main", ready));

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

// A file dropped on the window is transcribed with speaker labels by the engine library and,
// after a restart with a Whisper model, by whisper.cpp; both reach the Files view and the library,
// and the views' own TXT and DOCX exports write what they show.
TEST_F(Journey, FileDroppedOnTheWindowIsTranscribedAndExported) {
    std::ofstream(settings_file()) << R"({"speakerLabels": true})";
    const std::string speaker_model = "DIAR_MODEL=" + (build_dir / "fixtures/diar/models/probe.onnx").string();
    auto app = start({}, {speaker_model});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));
    std::string mp3 = vl::fixture::audio_fixture("speech.mp3").string();
    app->request({{"op", "emit"}, {"event", "window:drag-drop"}, {"payload", {{"kind", "drop"}, {"paths", {mp3}}}}});
    // The drop shows the Files view with the job, which finishes and is stored in the library.
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.job-card .job-status')?.innerText.toLowerCase() === 'done';", 60s))
        << app->text();
    EXPECT_EQ(app->eval("main", "return document.querySelector('.job-card .job-name').innerText;")["value"], "speech.mp3");
    json turns = shown_turns(*app);
    ASSERT_FALSE(turns.empty()) << app->text();
    // The two voices are told apart: the turns carry speaker chips.
    EXPECT_FALSE(turns[0]["label"].is_null()) << turns;
    json session = stored_session(*app, 1);
    EXPECT_EQ(session["kind"], "file");
    EXPECT_EQ(session["source"], "speech.mp3");
    EXPECT_EQ(stored_turns(session), turns);

    // The card's exports, with the save dialog answered by the test.
    fs::path txt = home_ / "exports/engine.txt", docx = home_ / "exports/engine.docx";
    fs::create_directories(txt.parent_path());
    json offered = export_through_page(*app, ".job-card button", "TXT", txt);
    EXPECT_EQ(offered["defaultPath"], "speech.txt") << offered;
    EXPECT_EQ(read_file(txt), turns_text(turns));
    offered = export_through_page(*app, ".job-card button", "DOCX", docx);
    EXPECT_EQ(offered["defaultPath"], "speech.docx") << offered;
    EXPECT_EQ(docx_text(docx), "speech" + docx_body(turns));
    EXPECT_EQ(app->quit(), 0);

    // The same app with a Whisper model: known by its "ggml-" file name, loaded by whisper.cpp.
    fs::path whisper_model = home_ / "ggml-forced-en.bin";
    fs::create_symlink(build_dir / "fixtures/models/whisper-forced-en.bin", whisper_model);
    auto whisper = start({}, {speaker_model, "STT_MODEL=" + whisper_model.string()});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(whisper->wait_for("main", ready, 60s))
        << whisper->text() << whisper->log();
    std::string wav = vl::fixture::audio_fixture("speech.wav").string();
    whisper->request({{"op", "emit"}, {"event", "window:drag-drop"}, {"payload", {{"kind", "drop"}, {"paths", {wav}}}}});
    ASSERT_TRUE(whisper->wait_for("main", "return document.querySelector('.job-card .job-status')?.innerText.toLowerCase() === 'done';", 120s))
        << whisper->text() << whisper->log();
    const std::string said = "The quick brown fox jumps over the lazy dog.";
    turns = shown_turns(*whisper);
    std::string words;
    for (const auto& turn : turns) words += (words.empty() ? "" : " ") + turn["text"].get<std::string>();
    EXPECT_EQ(words, said) << turns;
    session = stored_session(*whisper, 2);
    EXPECT_EQ(session["source"], "speech.wav");
    EXPECT_EQ(stored_turns(session), turns);
    EXPECT_GT(session["durationMs"].get<int>(), 0);
    json found = whisper->invoke("library_search", {{"query", "lazy dog"}})["ok"];
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["id"], session["id"]);
    whisper->screenshot("file-whisper");

    // The Library view's exports of that session.
    ASSERT_TRUE(click(*whisper, "main", ".nav-item", "Library"));
    ASSERT_TRUE(whisper->wait_for("main", "return document.querySelectorAll('.session-row').length === 2;")) << whisper->text();
    ASSERT_TRUE(click(*whisper, "main", ".session-row", "speech.wav"));
    ASSERT_TRUE(whisper->wait_for("main", "return document.body.innerText.includes('lazy dog');")) << whisper->text();
    fs::path library_txt = home_ / "exports/library.txt", library_docx = home_ / "exports/library.docx";
    export_through_page(*whisper, "button", "TXT", library_txt);
    EXPECT_EQ(read_file(library_txt), turns_text(turns));
    export_through_page(*whisper, "button", "DOCX", library_docx);
    EXPECT_TRUE(docx_text(library_docx).ends_with(docx_body(turns))) << docx_text(library_docx);
}

TEST_F(Journey, HiddenStartThenRestartKeepsSettingsAndLibrary) {
    // With a tray host to show it later, a hidden start keeps the main window hidden.
    wrapper_ = {"/usr/bin/python3", (build_dir / "fixtures/desktop/fake_tray_watcher.py").string(),
                (home_ / "tray-items").string()};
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
    ASSERT_TRUE(app->wait_for("main", ready));
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", listening));
    pulse_->kill_now();
    EXPECT_TRUE(app->wait_for("main", "return !!document.querySelector('.toast');", 20s)) << app->text();
    EXPECT_TRUE(app->wait_for("main", ready, 20s))
        << app->text();
    EXPECT_EQ(app->invoke("stop_listening"), json({{"error", "not listening"}}));
}
