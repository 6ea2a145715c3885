// The dictation journeys' fixture: another program's text entry with the focus, a microphone
// that hears what is played into "feed", and the steps of a dictation as a user does it.
#pragma once

#include <sstream>

#include "ai_steps.h"
#include "tests/inject/text_window_client.h"

namespace e2e {

// The text-entry fixture as a program of its own on the run's display.
inline std::unique_ptr<vl::test::TextWindowProcess> open_text_window(const AppRun& app) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    env.push_back("DISPLAY=" + app.display());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    return std::make_unique<vl::test::TextWindowProcess>((build_dir / "fixtures/desktop/fixture_text_window").string(),
                                                         std::vector<std::string>{}, env);
}

inline bool indicator_visible(AppRun& app) {
    return app.request({{"op", "windows"}})["value"]["indicator"]["visible"] == true;
}

class DictationJourney : public Journey {
protected:
    void SetUp() override {
        Journey::SetUp();
        if (HasFatalFailure()) return;
        // The microphone hears what is played into "feed"; a window manager gives the focus.
        ASSERT_TRUE(pulse_->add_null_sink({.name = "feed", .description = "Test Feed"}));
        ASSERT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "feed"));
        harness_options_ = {"--wm"};
    }

    // Chooses an option of a select in the main page, as the user does.
    void pick(const std::string& select, const std::string& value) {
        ASSERT_TRUE(choose(*app_, select, value)) << select << " " << app_->text();
    }

    // The app with the microphone chosen in the Listen view and, when given, the hotkey mode and
    // the way of inserting text chosen in the Dictate view; then the text window focused and the
    // texts the page receives recorded in window.__texts.
    void open(const std::optional<std::string>& mode = std::nullopt,
              const std::optional<std::string>& injection = std::nullopt) {
        app_ = start({}, extra_env_);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app_->wait_for("main", ready));
        pick("select[title=\"Microphone or system audio\"]", "Test Mic");
        std::string saved = "s.device === 'Test Mic'";
        if (mode || injection) {
            app_->eval("main", "[...document.querySelectorAll('.nav-item')].find(b => b.innerText.trim() === "
                               "'Dictate').click(); return true;");
            if (mode) pick("#hotkey-mode", *mode), saved += " && s.hotkeyMode === '" + *mode + "'";
            if (injection) pick("#injection", *injection), saved += " && s.injection === '" + *injection + "'";
        }
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app_->wait_for("main", "const s = await window.webkit.messageHandlers.velloran.postMessage("
                                           "{kind:'invoke', cmd:'get_settings', args:{}}); return " + saved + ";"))
            << app_->invoke("get_settings").dump();

        entry_ = open_text_window(*app_);
        auto [found, windows] = app_->x_command("/usr/bin/timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible",
                                                                     "--pid", std::to_string(entry_->pid())});
        ASSERT_EQ(found, 0) << windows;
        std::string window = windows.substr(0, windows.find('\n'));
        EXPECT_EQ(app_->x_command("/usr/bin/timeout", {"20", "xdotool", "windowactivate", "--sync", window}).first, 0);
        ASSERT_TRUE(eventually([&] { return entry_->focused(); })) << "the text window never got the focus";
        app_->eval("main", "const deliver = window.__velloranEvent; window.__texts = []; window.__said = [];"
                           "window.__velloranEvent = (e, p) => { if (e === 'stt:text') { window.__texts.push(p.text); "
                           "window.__said.push(p); } "
                           "deliver(e, p); }; return true;");
    }

    // Waits until the dictation is in the library and answers its one line, after checking that
    // it holds the stand-in engine's words in turn (every burst of the speech named once).
    // With `sessions` given, the dictation is the newest of that many stored sessions.
    std::string stored_line(size_t sessions = 1) {
        EXPECT_TRUE(app_->wait_for_library("r.length === " + std::to_string(sessions) + " && (r[0].words ?? 0) > 0", 30s))
            << app_->invoke("library_list").dump();
        json session = app_->invoke("library_list")["ok"][0];
        EXPECT_EQ(session["kind"], "dictation");
        json lines = app_->invoke("library_get", {{"session", session["id"]}})["ok"]["lines"];
        if (lines.size() != 1) {
            ADD_FAILURE() << lines.dump();
            return "";
        }
        std::string line = lines[0]["text"];
        const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo"};
        std::istringstream said(line);
        size_t count = 0;
        for (std::string word; said >> word; ++count) EXPECT_EQ(word, words[count % words.size()]) << line;
        EXPECT_GE(count, 3u) << line;
        return line;
    }

    // After the dictation's end: its one stored line is what went into the text window, and the
    // app is ready again with the indicator hidden.
    void expect_inserted_and_stored(size_t sessions = 1) {
        std::string line = stored_line(sessions);
        EXPECT_TRUE(eventually([&] { return trimmed(entry_->text()) == line; }))
            << "inserted: \"" << entry_->text() << "\", stored: \"" << line << "\"; the text window saw:\n"
            << entry_->events();
        EXPECT_TRUE(app_->wait_for("main", ready));
        EXPECT_FALSE(indicator_visible(*app_));
    }

    // Quits, and no injection went wrong on the way.
    void quit_cleanly() {
        EXPECT_EQ(app_->quit(), 0);
        EXPECT_EQ(app_->log().find("[inject]"), std::string::npos) << app_->log();
    }

    // Sets the hotkey as the Dictate view saves it: the settings with that one key changed.
    void use_hotkey(const std::string& hotkey) {
        json settings = app_->invoke("get_settings")["ok"];
        settings["hotkey"] = hotkey;
        ASSERT_EQ(app_->invoke("set_settings", {{"settings", settings}}), json({{"ok", nullptr}}));
    }

    // Presses (xdotool "keydown"/"keyup" steps) on the run's display.
    void keys(std::initializer_list<std::pair<const char*, const char*>> steps) {
        for (auto [action, key] : steps) ASSERT_EQ(app_->x_command("/usr/bin/xdotool", {action, key}).first, 0);
    }

    bool listening() {
        return app_->wait_for("main", e2e::listening);
    }

    // Push-to-talk: holds the hotkey while the speech plays into the microphone, and lets it go
    // once the page has received some of its text.
    void hold_hotkey_while_speaking() {
        app_->eval("main", "window.__texts = []; window.__said = []; return true;");
        keys({{"keydown", "ctrl+shift+space"}});
        ASSERT_TRUE(listening()) << app_->log();
        ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
        ASSERT_TRUE(app_->wait_for("main", "return window.__texts.join('').trim().length > 0;"));
        keys({{"keyup", "ctrl+shift+space"}});
    }

    // How many utterances the last dictation handed on to be typed: the texts up to each end of
    // an utterance, and those after the last one, when not blank (as the dictation's sink sees them).
    size_t utterances_said() {
        json r = app_->eval("main", "let n = 0, pending = ''; for (const s of window.__said) { pending += s.text; "
                                    "if (s.eou) { if (pending.trim()) n++; pending = ''; } } "
                                    "return n + (pending.trim() ? 1 : 0);");
        return r["value"].get<size_t>();
    }

    std::unique_ptr<AppRun> app_;
    std::unique_ptr<vl::test::TextWindowProcess> entry_;
    std::vector<std::string> extra_env_;
};


}  // namespace e2e
