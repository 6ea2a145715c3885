// The global hotkey: shortcut texts, registration on a private X display (including a key
// another client holds), and push-to-talk and toggle driven by real key events from xdotool.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "shell/hotkey.h"
#include "tests/inject/x_session.h"

#include <X11/Xlib.h>

namespace vl {
namespace {

using namespace std::chrono_literals;
using test::XSession;

XSession& session() {
    static XSession s;
    return s;
}

TEST(HotkeyText, DefaultWhenAbsentOrBlankElseUntrimmed) {
    struct Case {
        std::optional<std::string> setting;
        std::string expected;
    } cases[] = {
        {std::nullopt, "Ctrl+Shift+Space"},
        {"", "Ctrl+Shift+Space"},
        {" \t ", "Ctrl+Shift+Space"},
        {"Alt+F9", "Alt+F9"},
        {" Ctrl+K ", " Ctrl+K "},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.hotkey = c.setting;
        EXPECT_EQ(hotkey_or_default(settings), c.expected) << c.setting.value_or("(absent)");
    }
}

TEST(HotkeyText, Parser) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"Ctrl+Shift+Space", true}, {"ctrl+alt+f5", true}, {"Super+A", true},   {"CommandOrControl+Shift+9", true},
        {"Alt+Return", true},       {"Ctrl++", true},      {"F24", true},       {"", false},
        {"Ctrl+", false},           {"Ctrl+Shift", false}, {"Ctrl+Foo", false}, {"Ctrl+A+B", false},
        {"A+Ctrl", false},          {" Ctrl+K", false},    {"F25", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_hotkey(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << '"' << c.text << "\" " << (parsed ? "" : parsed.error());
    }
}

class Hotkey : public ::testing::Test {
protected:
    void SetUp() override { (void)session(); }
    void TearDown() override { ungrab_hotkey(); }
};

// A second client that grabs Ctrl+Alt+G (with and without the lock keys) before we try.
struct ForeignGrab {
    Display* display = XOpenDisplay(nullptr);
    ForeignGrab() {
        KeyCode g = XKeysymToKeycode(display, 'g');
        for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
            XGrabKey(display, g, ControlMask | Mod1Mask | extra, DefaultRootWindow(display), False, GrabModeAsync,
                     GrabModeAsync);
        XSync(display, False);
    }
    ~ForeignGrab() { XCloseDisplay(display); }
};

TEST_F(Hotkey, RegistrationTexts) {
    ForeignGrab other;
    struct Case {
        std::string text;
        std::string expected;  // the start of the error, or empty for success
    } cases[] = {
        {"Ctrl+Shift+Space", ""},
        {"Ctrl+Foo", "invalid hotkey \"Ctrl+Foo\": unknown key name \"Foo\""},
        {" Ctrl+K", "invalid hotkey \" Ctrl+K\": "},
        {"Ctrl+Alt+G", "could not register \"Ctrl+Alt+G\": the key combination is already taken by another application"},
        // Keys that type nothing may stand alone; with Ctrl, Alt or Super any key may.
        {"F9", ""},
        {"Pause", ""},
        {"Insert", ""},
        {"Ctrl+K", ""},
        {"Ctrl+Alt+Return", ""},
        {"Super+7", ""},
    };
    for (const auto& c : cases) {
        Result<> registered = register_hotkey(c.text, [](HotkeyEvent) {});
        if (c.expected.empty()) {
            EXPECT_TRUE(registered.has_value()) << c.text << ": " << registered.error();
        } else {
            ASSERT_FALSE(registered.has_value()) << c.text;
            EXPECT_EQ(registered.error().rfind(c.expected, 0), 0u) << registered.error();
        }
    }
}

// A key that types text, alone or with Shift only, is refused before anything is grabbed, so it
// keeps typing everywhere; the shortcut registered before stays in force.
TEST_F(Hotkey, AKeyThatTypesTextIsNeverGrabbed) {
    const std::string why = "a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application";
    ungrab_hotkey();
    for (const char* text : {"K", "k", "Shift+K", "7", "comma", "space", "Return", "Tab", "BackSpace", "KP_Add", "odiaeresis"}) {
        Result<> registered = register_hotkey(text, [](HotkeyEvent) {});
        ASSERT_FALSE(registered.has_value()) << text;
        EXPECT_EQ(registered.error(), "invalid hotkey \"" + std::string(text) + "\": " + why);
        EXPECT_EQ(grabbed_hotkey_keycode(), 0u) << text;
    }
    ASSERT_TRUE(register_hotkey("F9", [](HotkeyEvent) {}).has_value());
    const unsigned f9 = grabbed_hotkey_keycode();
    EXPECT_NE(f9, 0u);
    EXPECT_FALSE(register_hotkey("K", [](HotkeyEvent) {}).has_value());
    EXPECT_EQ(grabbed_hotkey_keycode(), f9);
}

// Presses and releases from xdotool, as the handler saw them.
struct Recorder {
    std::vector<HotkeyEvent> events;
    std::function<void(HotkeyEvent)> handler() {
        return [this](HotkeyEvent e) { events.push_back(e); };
    }
    bool wait_for(size_t count) {
        return test::spin_until([&] { return events.size() >= count; });
    }
};

void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    ASSERT_EQ(XSession::run(args), 0);
}

TEST_F(Hotkey, PressAndReleaseArriveAlsoWithLockKeysAndAfterAFailedChange) {
    Recorder recorder;
    ASSERT_TRUE(register_hotkey("Ctrl+Shift+Space", recorder.handler()).has_value());
    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(recorder.wait_for(2));
    EXPECT_EQ(recorder.events, (std::vector{HotkeyEvent::pressed, HotkeyEvent::released}));

    // CapsLock on does not hide the shortcut.
    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "ctrl+shift+space"});
    xdotool({"key", "Caps_Lock"});
    ASSERT_TRUE(recorder.wait_for(4));

    // A change that fails leaves the old shortcut working; one that succeeds replaces it.
    ForeignGrab other;
    EXPECT_FALSE(register_hotkey("Ctrl+Alt+G", [](HotkeyEvent) {}).has_value());
    EXPECT_FALSE(register_hotkey("Ctrl+Nope", [](HotkeyEvent) {}).has_value());
    xdotool({"key", "ctrl+shift+space"});
    ASSERT_TRUE(recorder.wait_for(6));

    Recorder second;
    ASSERT_TRUE(register_hotkey("Ctrl+Alt+Shift+K", second.handler()).has_value());
    xdotool({"key", "ctrl+shift+space"});
    xdotool({"key", "ctrl+alt+shift+k"});
    ASSERT_TRUE(second.wait_for(2));
    EXPECT_EQ(recorder.events.size(), 6u) << "the old shortcut is gone";
}

// A session toggled by the handler, standing in for the live-session control.
struct FakeSessions {
    Settings settings;
    bool running = false;
    int starts = 0, stops = 0;
    std::optional<std::string> refuse;
    HotkeyPressGate gate{std::chrono::steady_clock::now() - 60s};
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

    HotkeyActions actions() {
        HotkeyActions a;
        a.settings = [this] { return settings; };
        a.session_running = [this] { return running; };
        a.start_dictation = [this](const Settings&) -> Result<> {
            if (refuse) return fail(*refuse);
            ++starts;
            running = true;
            return {};
        };
        a.stop_session = [this] {
            ++stops;
            running = false;
        };
        a.press_counts = [this] { return gate.counts(now); };
        return a;
    }
};

TEST_F(Hotkey, PushToTalkAndToggleFromRealKeys) {
    // A key held down on a loaded machine would auto-repeat its press; the 350 ms gate covers
    // that with the real clock, which this test replaces.
    Display* display = XOpenDisplay(nullptr);
    XAutoRepeatOff(display);
    XSync(display, False);
    XCloseDisplay(display);
    for (bool toggle : {false, true}) {
        SCOPED_TRACE(toggle ? "toggle" : "push-to-talk");
        FakeSessions sessions;
        if (toggle) sessions.settings.hotkeyMode = "toggle";
        HotkeyActions actions = sessions.actions();
        int events = 0;
        ASSERT_TRUE(register_hotkey("Ctrl+Shift+Space", [&](HotkeyEvent e) {
                        ++events;
                        sessions.now += 1s;  // presses far apart: none is ignored
                        handle_hotkey(actions, e);
                    }).has_value());

        xdotool({"keydown", "ctrl+shift+space"});
        ASSERT_TRUE(test::spin_until([&] { return events >= 1; }));
        EXPECT_TRUE(sessions.running);
        xdotool({"keyup", "space"});
        xdotool({"keyup", "ctrl+shift"});
        ASSERT_TRUE(test::spin_until([&] { return events >= 2; }));
        EXPECT_EQ(sessions.running, toggle) << "push-to-talk stops on release, toggle does not";

        xdotool({"key", "ctrl+shift+space"});
        ASSERT_TRUE(test::spin_until([&] { return events >= 4; }));
        EXPECT_EQ(sessions.starts, toggle ? 1 : 2);
        EXPECT_EQ(sessions.stops, toggle ? 1 : 2);
        EXPECT_FALSE(sessions.running);
        ungrab_hotkey();
    }
}

// A press whose start waits seconds for its capture device: the main loop that delivers the
// shortcut's events goes on answering meanwhile, and the release that comes during the start is
// handled after it and stops the session the press started.
TEST_F(Hotkey, AStartWaitingForItsDeviceLeavesTheMainLoopFree) {
    Display* display = XOpenDisplay(nullptr);
    XAutoRepeatOff(display);
    XSync(display, False);
    XCloseDisplay(display);

    std::mutex mutex;
    std::condition_variable device;
    bool device_answers = false;
    std::atomic<bool> starting = false, running = false;
    std::atomic<int> starts = 0, stops = 0, delivered = 0;
    HotkeyActions actions;
    actions.settings = [] { return Settings{}; };  // push-to-talk
    actions.session_running = [&] { return running.load(); };
    actions.start_dictation = [&](const Settings&) -> Result<> {
        starting = true;
        std::unique_lock lock(mutex);
        device.wait_for(lock, 5s, [&] { return device_answers; });  // the capture's handshake
        ++starts;
        running = true;
        starting = false;
        return {};
    };
    actions.stop_session = [&] {
        ++stops;
        running = false;
    };
    actions.press_counts = [] { return true; };

    {
        HotkeyEventQueue queue(actions);
        ASSERT_TRUE(register_hotkey("Ctrl+Shift+Space", [&](HotkeyEvent e) {
                        ++delivered;
                        queue.post(e);
                    }).has_value());
        xdotool({"keydown", "ctrl+shift+space"});
        ASSERT_TRUE(test::spin_until([&] { return starting.load(); }));
        bool answered = false;
        g_idle_add(
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &answered);
        ASSERT_TRUE(test::spin_until([&] { return answered; }));
        EXPECT_TRUE(starting) << "the main loop answered only once the start was over";

        xdotool({"keyup", "space"});
        xdotool({"keyup", "ctrl+shift"});
        ASSERT_TRUE(test::spin_until([&] { return delivered == 2; }));
        EXPECT_EQ(stops, 0) << "the release waits for the start";
        {
            std::lock_guard lock(mutex);
            device_answers = true;
        }
        device.notify_all();
        ASSERT_TRUE(test::spin_until([&] { return stops == 1; }));
        ungrab_hotkey();
    }
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(running);
}

TEST(HotkeyHandler, PressGateAndFailedStarts) {
    FakeSessions sessions;
    HotkeyActions actions = sessions.actions();
    // The first press after start-up counts; a burst less than 350 ms apart is ignored however
    // long it lasts, because each press renews the time.
    handle_hotkey(actions, HotkeyEvent::pressed);
    EXPECT_EQ(sessions.starts, 1);
    sessions.running = false;
    for (int i = 0; i < 5; ++i) {
        sessions.now += 200ms;
        handle_hotkey(actions, HotkeyEvent::pressed);
    }
    EXPECT_EQ(sessions.starts, 1);
    sessions.now += 350ms;
    handle_hotkey(actions, HotkeyEvent::pressed);
    EXPECT_EQ(sessions.starts, 2);
    // A clock that reads earlier than the stored time does not count.
    sessions.running = false;
    sessions.now -= 10s;
    handle_hotkey(actions, HotkeyEvent::pressed);
    EXPECT_EQ(sessions.starts, 2);

    // A refused start is only printed; the next press tries again. Push-to-talk: a second press
    // while running does nothing, and a release stops whatever session runs.
    sessions.refuse = "Wait for the speech model to finish its current task.";
    sessions.now += 20s;
    handle_hotkey(actions, HotkeyEvent::pressed);
    EXPECT_FALSE(sessions.running);
    sessions.refuse.reset();
    sessions.now += 1s;
    handle_hotkey(actions, HotkeyEvent::pressed);
    sessions.now += 1s;
    handle_hotkey(actions, HotkeyEvent::pressed);
    EXPECT_EQ(sessions.starts, 3);
    EXPECT_EQ(sessions.stops, 0);
    handle_hotkey(actions, HotkeyEvent::released);
    EXPECT_EQ(sessions.stops, 1);
    handle_hotkey(actions, HotkeyEvent::released);
    EXPECT_EQ(sessions.stops, 1) << "a release with nothing running does nothing";
}

}  // namespace
}  // namespace vl
