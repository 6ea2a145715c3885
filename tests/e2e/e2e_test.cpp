// The application as a user meets it: started for real under a private X display with a private
// sound server, the stand-in engine and a temporary home; driven through its pages (the test
// control channel runs scripts in them) and checked by what the pages show and what is stored.
#include "journey.h"

using namespace e2e;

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

TEST_F(Journey, LiveCaptionsAreShownAndStoredInTheLibrary) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';"));
    ASSERT_TRUE(pulse_->play("speakers", vl::fixture::audio_fixture("speech.wav")));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    // The last line is committed and the session ends in the library (4 s after the stop at the latest).
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    ASSERT_TRUE(app->wait_for("main",
                              "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}); return r.length === 1 && (r[0].words ?? 0) > 0;",
                              20s))
        << app->invoke("library_list").dump();
    json sessions = app->invoke("library_list")["ok"];
    json detail = app->invoke("library_get", {{"session", sessions[0]["id"]}})["ok"];
    ASSERT_FALSE(detail["lines"].empty()) << detail.dump();
    std::string first_line = detail["lines"][0]["text"];
    EXPECT_NE(app->text().find(first_line.substr(0, std::min<size_t>(first_line.size(), 12))), std::string::npos);
    std::string word = first_line.substr(0, first_line.find(' '));
    json found = app->invoke("library_search", {{"query", word}})["ok"];
    ASSERT_EQ(found.size(), 1u) << word;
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
