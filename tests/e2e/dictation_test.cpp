// Dictation as a user does it: another program's text entry has the focus, the user holds the
// global hotkey while speaking into the microphone, and on release the recognised text is typed
// into that entry and kept in the library.
#include <sstream>

#include "journey.h"
#include "text_window_client.h"

using namespace e2e;

namespace {

// The text-entry fixture as a program of its own on the run's display.
std::unique_ptr<vl::test::TextWindowProcess> open_text_window(const AppRun& app) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
    env.push_back("DISPLAY=" + app.display());
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    return std::make_unique<vl::test::TextWindowProcess>((build_dir / "fixtures/desktop/fixture_text_window").string(),
                                                         std::vector<std::string>{}, env);
}

std::string trimmed(std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool indicator_visible(AppRun& app) {
    return app.request({{"op", "windows"}})["value"]["indicator"]["visible"] == true;
}

const std::string ready = "return document.querySelector('.status-line').innerText === 'Ready';";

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
        const std::string element = "document.querySelector('" + select + "')";
        ASSERT_TRUE(app_->wait_for("main", "return !!" + element + " && [..." + element + ".options].some(o => o.value "
                                           "=== '" + value + "');"))
            << select << " " << app_->text();
        app_->eval("main", "const s = " + element + "; s.value = '" + value +
                               "'; s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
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
        app_->eval("main", "const deliver = window.__velloranEvent; window.__texts = [];"
                           "window.__velloranEvent = (e, p) => { if (e === 'stt:text') window.__texts.push(p.text); "
                           "deliver(e, p); }; return true;");
    }

    // Waits until the dictation is in the library and answers its one line, after checking that
    // it holds the stand-in engine's words in turn (every burst of the speech named once).
    std::string stored_line() {
        EXPECT_TRUE(app_->wait_for_library("r.length === 1 && (r[0].words ?? 0) > 0", 30s))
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
    void expect_inserted_and_stored() {
        std::string line = stored_line();
        EXPECT_TRUE(eventually([&] { return trimmed(entry_->text()) == line; }))
            << "inserted: \"" << entry_->text() << "\", stored: \"" << line << "\"";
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
        return app_->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';");
    }

    std::unique_ptr<AppRun> app_;
    std::unique_ptr<vl::test::TextWindowProcess> entry_;
    std::vector<std::string> extra_env_;
};

}  // namespace

TEST_F(DictationJourney, HeldHotkeyTypesTheSpeechIntoTheFocusedWindowAndKeepsIt) {
    // Push-to-talk and typing: the defaults.
    open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(app_->x_command("/usr/bin/xdotool", {"keydown", "ctrl+shift+space"}).first, 0);
    EXPECT_TRUE(app_->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening' && "
                                       "document.body.innerText.includes('dictating');"));
    EXPECT_TRUE(indicator_visible(*app_));
    ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
    ASSERT_TRUE(app_->wait_for("main", "return window.__texts.join('').trim().length > 0;"));
    EXPECT_EQ(entry_->text(), "") << "nothing may be typed while the hotkey's modifiers are held";
    EXPECT_TRUE(indicator_visible(*app_));
    ASSERT_EQ(app_->x_command("/usr/bin/xdotool", {"keyup", "ctrl+shift+space"}).first, 0);

    // The release ends the dictation: everything is typed, and the page stores it as one line.
    expect_inserted_and_stored();
    app_->screenshot("dictation-typed");
    quit_cleanly();
}

TEST_F(DictationJourney, ToggledDictationPastesEachUtteranceAndGivesTheClipboardBack) {
    open("toggle", "paste");
    ASSERT_FALSE(HasFatalFailure());
    // What the user had copied before dictating, served by another program.
    ASSERT_EQ(app_->x_command("/bin/sh", {"-c", "printf 'copied before' | xclip -selection clipboard -i >/dev/null 2>&1"})
                  .first,
              0);
    ASSERT_EQ(app_->x_command("/usr/bin/xdotool", {"key", "ctrl+shift+space"}).first, 0);
    EXPECT_TRUE(app_->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';"));
    EXPECT_TRUE(indicator_visible(*app_));
    // The first sentence, then a pause: its utterance is pasted while the dictation goes on.
    ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
    EXPECT_TRUE(eventually([&] { return !trimmed(entry_->text()).empty(); }));
    EXPECT_TRUE(indicator_visible(*app_)) << "still dictating";
    ASSERT_EQ(app_->x_command("/usr/bin/xdotool", {"key", "ctrl+shift+space"}).first, 0);

    expect_inserted_and_stored();
    auto [read, clipboard] = app_->x_command("/usr/bin/xclip", {"-selection", "clipboard", "-o"});
    EXPECT_EQ(read, 0);
    EXPECT_EQ(clipboard, "copied before");
    app_->screenshot("dictation-pasted");
    quit_cleanly();
}

// While the hotkey's own key is down its grab takes every key event, the typing's too: with
// push-to-talk on F9, and on Ctrl+Shift+Space with Ctrl and Shift let go before Space, what was
// said arrives once the key is up.
TEST_F(DictationJourney, PushToTalkOnAKeyWithoutModifiersTypesEverything) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    use_hotkey("F9");
    keys({{"keydown", "F9"}});
    ASSERT_TRUE(listening());
    ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
    ASSERT_TRUE(app_->wait_for("main", "return window.__texts.join('').trim().length > 0;"));
    keys({{"keyup", "F9"}});
    expect_inserted_and_stored();
    quit_cleanly();
}

TEST_F(DictationJourney, ModifiersLetGoBeforeTheKeyLoseNothing) {
    open();
    ASSERT_FALSE(HasFatalFailure());
    keys({{"keydown", "ctrl+shift+space"}, {"keyup", "ctrl+shift"}});
    ASSERT_TRUE(listening());
    ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
    ASSERT_TRUE(app_->wait_for("main", "return window.__texts.join('').trim().length > 0;"));
    keys({{"keyup", "space"}});
    expect_inserted_and_stored();
    quit_cleanly();
}

// A Wayland session (a headless compositor beside the X display): the windows still run on X11,
// so the hotkey starts a dictation and its text is typed.
TEST_F(DictationJourney, UnderAWaylandSessionTheHotkeyStillDictates) {
    const fs::path runtime = home_ / "wayland";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(*e);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    vl::SpawnOptions options;
    options.environment = env;
    options.stdout_mode = vl::StdioMode::null;
    options.stderr_mode = vl::StdioMode::null;
    auto compositor = vl::ChildProcess::spawn("/usr/bin/weston", {"--backend=headless-backend.so", "--socket=wl-test",
                                                                  "--idle-time=0"}, options);
    ASSERT_TRUE(compositor) << compositor.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime / "wl-test"); }, 20s));
    extra_env_ = {"WAYLAND_DISPLAY=" + (runtime / "wl-test").string()};

    open();
    ASSERT_FALSE(HasFatalFailure());
    keys({{"keydown", "ctrl+shift+space"}});
    ASSERT_TRUE(listening()) << app_->log();
    ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
    ASSERT_TRUE(app_->wait_for("main", "return window.__texts.join('').trim().length > 0;"));
    keys({{"keyup", "ctrl+shift+space"}});
    expect_inserted_and_stored();
    quit_cleanly();
    compositor->kill();
    (void)compositor->wait();
}
