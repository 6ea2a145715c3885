// The second day, in one run of the real window under a window manager without a tray host,
// driven with real keys and clicks where they matter: a hotkey that would take a letter from
// typing, the wizard replayed, files picked and saved through the real dialogs, captions in the
// window at its smallest, and the window closed in the middle of a session.
#include <sqlite3.h>

#include "dictation_journey.h"

using namespace e2e;

namespace {

// Runs xdotool on the run's display; true when it succeeded.
bool xdo(AppRun& app, std::vector<std::string> args) {
    args.insert(args.begin(), {"20", xdotool_program});
    return app.x_command("/usr/bin/timeout", args).first == 0;
}

std::string main_window(AppRun& app) { return window_state(app, "main")["xid"].dump(); }

// Focuses an input of the main page, selects what it holds, and types `keys` into it with the
// keyboard; Return commits it.
bool type_into(AppRun& app, const std::string& selector, const std::string& keys) {
    json focused = app.eval("main", "const i = document.querySelector(" + json(selector).dump() +
                                        "); if (!i) return false; i.focus(); i.select(); return document.activeElement === i;");
    return focused["value"] == true && xdo(app, {"type", "--delay", "60", keys}) && xdo(app, {"key", "Return"});
}

// Clicks with the pointer at the middle of the first element matching `selector`: what lies
// on top there gets the click, as it would for the user.
bool pointer_click(AppRun& app, const std::string& selector) {
    json at = app.eval("main", "const r = document.querySelector(" + json(selector).dump() +
                                   ")?.getBoundingClientRect(); return r ? [Math.round(r.left + r.width / 2), "
                                   "Math.round(r.top + r.height / 2)] : null;")["value"];
    if (!at.is_array()) return false;
    return xdo(app, {"mousemove", "--window", main_window(app), std::to_string(at[0].get<int>()),
                     std::to_string(at[1].get<int>()), "click", "1"});
}

// Waits for a dialog window titled exactly `title`, activates it and presses `keys` in turn
// (each a list of xdotool arguments).
bool answer_dialog(AppRun& app, const std::string& title, const std::vector<std::vector<std::string>>& keys) {
    std::string id;
    if (!eventually([&] {
            auto [found, ids] = app.x_command(xdotool_program, {"search", "--onlyvisible", "--name", "^" + title + "$"});
            id = ids.substr(0, ids.find('\n'));
            return found == 0 && !id.empty();
        }))
        return false;
    if (!xdo(app, {"windowactivate", "--sync", id, "sleep", "0.3"})) return false;
    for (const auto& step : keys)
        if (!xdo(app, step)) return false;
    return true;
}

bool heading_is(AppRun& app, const std::string& heading) {
    return app.wait_for("main", "return document.querySelector('.wizard h2')?.innerText === " + json(heading).dump() + ";");
}

// How often the listening dots' opacity changes in one 1.4 s cycle of their pulse, looked at
// every frame.
const char* const pulse_changes = R"(
  const dots = [...document.querySelectorAll('.live-dot, .listening-chip .dot')];
  if (dots.length < 2) return null;
  const read = () => dots.map(d => getComputedStyle(d).opacity).join();
  let last = read(), changes = 0;
  for (const end = performance.now() + 1400; performance.now() < end;) {
    await new Promise(r => requestAnimationFrame(r));
    if (read() !== last) changes++;
    last = read();
  }
  return changes;)";

json stored_settings(const fs::path& file) { return json::parse(read_file(file), nullptr, false); }

// A text setting as stored; empty when absent or null.
std::string stored_text(const fs::path& file, const std::string& key) {
    json settings = stored_settings(file);
    return settings.is_object() && settings.contains(key) && settings[key].is_string() ? settings[key].get<std::string>() : "";
}

// The listen sessions of a library database: {duration_ms, words, the words of its lines}.
json listen_sessions(const fs::path& db_path) {
    json out = json::array();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* sessions = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, duration_ms, words FROM sessions WHERE kind = 'listen' ORDER BY id", -1, &sessions, nullptr);
    while (sessions && sqlite3_step(sessions) == SQLITE_ROW) {
        json session = {{"duration_ms", nullptr}, {"words", nullptr}, {"line_words", 0}};
        if (sqlite3_column_type(sessions, 1) != SQLITE_NULL) session["duration_ms"] = sqlite3_column_int64(sessions, 1);
        if (sqlite3_column_type(sessions, 2) != SQLITE_NULL) session["words"] = sqlite3_column_int64(sessions, 2);
        sqlite3_stmt* lines = nullptr;
        sqlite3_prepare_v2(db, "SELECT text FROM lines WHERE session_id = ?1", -1, &lines, nullptr);
        sqlite3_bind_int64(lines, 1, sqlite3_column_int64(sessions, 0));
        int words = 0;
        while (lines && sqlite3_step(lines) == SQLITE_ROW) {
            std::istringstream text(reinterpret_cast<const char*>(sqlite3_column_text(lines, 0)));
            for (std::string word; text >> word;) ++words;
        }
        sqlite3_finalize(lines);
        session["line_words"] = words;
        out.push_back(session);
    }
    sqlite3_finalize(sessions);
    sqlite3_close(db);
    return out;
}

}  // namespace

TEST_F(Journey, SecondDayAtTheSmallestWindowWithoutATrayHost) {
    harness_options_ = {"--wm"};
    fs::create_directories(home_ / "Documents");
    std::ofstream(home_ / "config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
    std::ofstream(settings_file()) << R"({"translateLang": "de"})";
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));

    // A hotkey of one letter is refused beside the field, and the letter keeps typing elsewhere.
    ASSERT_TRUE(app->click(".nav-item", "Dictate"));
    ASSERT_TRUE(type_into(*app, "#dictation-hotkey", "K"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.hotkey-note')?.innerText.startsWith("
                                      "'\"K\" is not a valid hotkey (a key that types text needs Ctrl, Alt or Super');"))
        << app->text();
    EXPECT_EQ(app->eval("main", "return document.querySelectorAll('.toast').length;")["value"], 0);
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('#dictation-hotkey').value === '';"));
    EXPECT_TRUE(eventually([&] { return stored_text(settings_file(), "hotkey").empty(); }))
        << read_file(settings_file());
    {
        auto entry = open_text_window(*app);
        auto [found, windows] = app->x_command("/usr/bin/timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible",
                                                                    "--pid", std::to_string(entry->pid())});
        ASSERT_EQ(found, 0) << windows;
        EXPECT_TRUE(xdo(*app, {"windowactivate", "--sync", windows.substr(0, windows.find('\n'))}));
        ASSERT_TRUE(eventually([&] { return entry->focused(); })) << "the text window never got the focus";
        EXPECT_TRUE(xdo(*app, {"type", "--delay", "60", "kick ok"}));
        EXPECT_TRUE(eventually([&] { return entry->text() == "kick ok"; })) << '"' << entry->text() << '"';
    }
    ASSERT_TRUE(xdo(*app, {"windowactivate", "--sync", main_window(*app)}));

    // The wizard replayed and left with Escape keeps the translation language.
    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    ASSERT_TRUE(app->click("button", "Replay"));
    ASSERT_TRUE(heading_is(*app, "Pick a speech model"));
    ASSERT_TRUE(xdo(*app, {"key", "Escape"}));
    ASSERT_TRUE(app->wait_for("main", "return !document.querySelector('.wizard');"));
    EXPECT_EQ(stored_text(settings_file(), "translateLang"), "de") << read_file(settings_file());

    // Replayed again: the refused hotkey's reason shows under the field, and Continue, clicked
    // at once with the pointer, goes on.
    ASSERT_TRUE(app->click("button", "Replay"));
    ASSERT_TRUE(heading_is(*app, "Pick a speech model"));
    for (const char* label : {"Continue", "Skip for now", "Continue"}) ASSERT_TRUE(app->click(".wizard .bottom button.gold", label));
    ASSERT_TRUE(heading_is(*app, "Dictation hotkey"));
    ASSERT_TRUE(type_into(*app, ".wizard input.hotkey", "K"));
    ASSERT_TRUE(app->wait_for("main", "return !!document.querySelector('.wizard [role=alert]')?.innerText.startsWith('\"K\" is not');"))
        << app->text();
    app->screenshot("second-day-wizard-hotkey");
    ASSERT_TRUE(pointer_click(*app, ".wizard .bottom button.gold"));
    EXPECT_TRUE(heading_is(*app, "You are ready")) << app->text();
    ASSERT_TRUE(app->click(".wizard button", "Skip setup"));
    ASSERT_TRUE(app->wait_for("main", "return !document.querySelector('.wizard');"));
    EXPECT_EQ(stored_text(settings_file(), "translateLang"), "de") << read_file(settings_file());

    // Files: the dialogs say what they are for, the save starts in the documents folder, and the
    // page tells where the file went.
    ASSERT_TRUE(app->click(".nav-item", "Files"));
    ASSERT_TRUE(app->click(".drop-box button", "browse…"));
    const std::string speech = vl::fixture::audio_fixture("speech.wav").string();
    ASSERT_TRUE(answer_dialog(*app, "Choose audio files to transcribe",
                              {{"key", "ctrl+l", "sleep", "0.3"}, {"type", speech}, {"sleep", "0.3", "key", "Return"}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.job-status')?.innerText.toLowerCase() === 'done';", 60s))
        << app->text();
    ASSERT_TRUE(app->click(".job-actions button", "TXT"));
    ASSERT_TRUE(answer_dialog(*app, "Save the transcript as text", {{"key", "Return"}}));
    const fs::path saved = home_ / "Documents/speech.txt";
    EXPECT_TRUE(eventually([&] { return fs::exists(saved); }));
    EXPECT_FALSE(read_file(saved).empty());
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.job-saved')?.innerText === " +
                                          json("Saved to " + saved.string()).dump() + ";"))
        << app->text();

    // Captions at the smallest window: each line's text runs to the line's end.
    ASSERT_TRUE(xdo(*app, {"windowsize", "--sync", main_window(*app), "840", "560"}));
    ASSERT_TRUE(app->wait_for("main", "return innerWidth === 840 && innerHeight === 560;")) << window_state(*app, "main").dump();
    ASSERT_TRUE(app->click(".nav-item", "Listen"));
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", listening));
    // The listening dots pulse in a few steps a cycle, not on every frame: without GPU
    // compositing each change redraws the whole window.
    json changes = app->eval("main", pulse_changes)["value"];
    EXPECT_TRUE(changes.is_number() && changes.get<int>() >= 2 && changes.get<int>() <= 6) << changes;
    ASSERT_TRUE(pulse_->play("speakers", vl::fixture::audio_fixture("speech.wav")));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelectorAll('.transcript .line').length > 0;", 30s)) << app->text();
    json room = app->eval("main", "return [...document.querySelectorAll('.transcript .line')].map(l => "
                                  "l.getBoundingClientRect().right - parseFloat(getComputedStyle(l).paddingRight) - "
                                  "l.querySelector('.text').getBoundingClientRect().right);")["value"];
    for (const auto& gap : room) EXPECT_LE(gap.get<double>(), 1.0) << room.dump();
    app->screenshot("second-day-captions");

    // Closed in the middle of the session: the app ends, and the session is stored as Stop
    // stores it, with its duration and word count.
    ASSERT_TRUE(xdo(*app, {"windowactivate", "--sync", main_window(*app)}));
    ASSERT_TRUE(xdo(*app, {"key", "alt+F4"}));
    EXPECT_EQ(app->wait_for_exit(30s), 0) << app->log();
    json sessions = listen_sessions(home_ / "data/com.olvenmark.stt/library.db");
    ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
    EXPECT_GT(sessions[0]["duration_ms"].is_null() ? 0 : sessions[0]["duration_ms"].get<int64_t>(), 0) << sessions.dump();
    EXPECT_GT(sessions[0]["line_words"].get<int>(), 0) << sessions.dump();
    EXPECT_EQ(sessions[0]["words"], sessions[0]["line_words"]) << sessions.dump();
}

// The second day without a tray host, started with a hotkey that the app refuses: the Dictate
// field and the wizard's last step say that no hotkey is registered and why, until one holds;
// the texts about the tray say what happens instead, and so does the autostart entry's comment.
TEST_F(Journey, RefusedHotkeyAndTheTextsWithoutATrayHost) {
    harness_options_ = {"--wm"};
    std::ofstream(settings_file()) << R"({"hotkey": "K"})";
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));
    const std::string refused =
        "\"K\" is not a valid hotkey (a key that types text needs Ctrl, Alt or Super with it, or it stops typing in "
        "every application). No dictation hotkey is registered.";

    ASSERT_TRUE(app->click(".nav-item", "Dictate"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.hotkey-note')?.innerText === " + json(refused).dump() + ";"))
        << app->text();
    EXPECT_EQ(app->eval("main", "return document.querySelector('#dictation-hotkey').value;")["value"], "K");
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.dictate-view').innerText.includes("
                                      "'Works in any app while Velloran is running, minimized too. Closing its window quits Velloran.');"))
        << app->text();
    app->screenshot("second-day-refused-hotkey");

    // Start at login, switched on with a click, says where the window goes, and so does its entry.
    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.settings-view').innerText.includes("
                                      "'Minimized to the taskbar, so the dictation hotkey is always ready. Closing its window quits Velloran.');"))
        << app->text();
    EXPECT_EQ(app->eval("main", "return document.querySelector('.settings-view').innerText.includes('tray');")["value"], false);
    ASSERT_TRUE(app->click(".switch-row", "Start at login"));
    const fs::path entry = home_ / "config/autostart/velloran.desktop";
    EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));
    EXPECT_NE(read_file(entry).find("\nComment=Starts Velloran minimized to the taskbar at sign-in\n"), std::string::npos)
        << read_file(entry);

    // The wizard, replayed, shows the reason on its Hotkey step and on its last step.
    ASSERT_TRUE(app->click("button", "Replay"));
    ASSERT_TRUE(heading_is(*app, "Pick a speech model"));
    for (const char* label : {"Continue", "Skip for now", "Continue"}) ASSERT_TRUE(app->click(".wizard .bottom button.gold", label));
    ASSERT_TRUE(heading_is(*app, "Dictation hotkey"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.wizard [role=alert]')?.innerText === " + json(refused).dump() + ";"))
        << app->text();
    ASSERT_TRUE(app->click(".wizard .bottom button.gold", "Continue"));
    ASSERT_TRUE(heading_is(*app, "You are ready"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.ready-row [role=alert]')?.innerText === " + json(refused).dump() + ";"))
        << app->text();
    app->screenshot("second-day-refused-hotkey-ready");
    ASSERT_TRUE(app->click(".wizard button", "Skip setup"));
    ASSERT_TRUE(app->wait_for("main", "return !document.querySelector('.wizard');"));

    // A hotkey typed that holds takes the reason away.
    ASSERT_TRUE(app->click(".nav-item", "Dictate"));
    ASSERT_TRUE(type_into(*app, "#dictation-hotkey", "ctrl+alt+k"));
    EXPECT_TRUE(app->wait_for("main", "return !document.querySelector('.hotkey-note');")) << app->text();
    EXPECT_EQ(app->invoke("hotkey_status"), json({{"ok", {{"hotkey", "ctrl+alt+k"}, {"refusal", nullptr}}}}));
}
