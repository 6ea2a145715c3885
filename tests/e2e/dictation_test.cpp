// Dictation as a user does it: another program's text entry has the focus, the user holds the
// global hotkey while speaking into the microphone, and on release the recognised text is typed
// into that entry and kept in the library.
#include "dictation_journey.h"

using namespace e2e;

TEST_F(DictationJourney, HeldHotkeyTypesTheSpeechIntoTheFocusedWindowAndKeepsIt) {
    // Push-to-talk and typing: the defaults.
    open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(app_->x_command("/usr/bin/xdotool", {"keydown", "ctrl+shift+space"}).first, 0);
    EXPECT_TRUE(app_->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening' && "
                                       "document.body.innerText.includes('dictating');"));
    // The indicator is shown after "session:start" has gone to the page.
    EXPECT_TRUE(eventually([&] { return indicator_visible(*app_); }));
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
    EXPECT_TRUE(listening());
    EXPECT_TRUE(eventually([&] { return indicator_visible(*app_); }));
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
    auto compositor = vl::fixture::CheckedChild::spawn(
        "/usr/bin/weston", {"--backend=headless-backend.so", "--socket=wl-test", "--idle-time=0"}, options);
    ASSERT_TRUE(compositor) << compositor.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(runtime / "wl-test"); }, 20s));
    extra_env_ = {"WAYLAND_DISPLAY=" + (runtime / "wl-test").string()};

    open();
    ASSERT_FALSE(HasFatalFailure());
    hold_hotkey_while_speaking();
    ASSERT_FALSE(HasFatalFailure());
    expect_inserted_and_stored();
    quit_cleanly();
    compositor->kill();
    (void)compositor->wait();
}
