/*
 * Drives the application core through page commands, set-up, window and tray functions, with a
 * fake shell in place of a desktop. A typical case builds a temporary home, then an application on
 * it, runs the set-up and sends commands by name, waiting for each reply. The checks read those
 * replies and the operations and events the shell recorded. Work done on other threads is polled
 * with a time limit. Environment variables and the thread factory belong to the whole process, so
 * these cases must not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include <sqlite3.h>

#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "fake_shell.h"
#include "library/library.h"
#include "shell/commands.h"
#include "shell/setup.h"
#include "shell/tray.h"
#include "shell/windows.h"

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Points the home, configuration and data folders into a fresh directory, and the engine library
// and model at files that do not exist there. Declare it before the application, so that the
// application is destroyed first and the folder removed after it. The variables are not put back:
// a later test that needs these folders must make its own.
struct TempHome {
    std::filesystem::path dir;
    TempHome() {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vl-app-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "roaming").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "local").c_str(), 1);
        setenv("STT_DLL", (dir / "missing.so").c_str(), 1);
        setenv("STT_MODEL", (dir / "missing.gguf").c_str(), 1);
        // A loopback base keeps requests built on it from leaving the machine.
        setenv("OLVENMARK_API_BASE", "http://127.0.0.1:9", 1);
    }
    ~TempHome() {
        std::error_code ec;
        // The overload with an error code does not throw when the removal fails; an exception
        // leaving a destructor would end the test process.
        std::filesystem::remove_all(dir, ec);
    }
};

// An application handle on a shell without windows and without a tray.
struct TestApp {
    // Declared before the application, so it is destroyed after it: the application holds plain
    // pointers to the shell, which must stay valid while its own members are torn down.
    vl::testing::FakeShell shell;
    vl::App app;
    explicit TestApp(std::vector<std::string> args = {}) {
        app.shell = &shell;
        app.events = &shell;
        // Set-up then brings no tray of its own, and a test that needs one puts a HostTray in
        // place.
        app.with_tray = false;
        app.args = std::move(args);
    }
};

// A tray whose host is there or not.
class HostTray final : public vl::Tray {
public:
    explicit HostTray(bool host) : host_(host) {}
    void set_tooltip(const std::string&) override {}
    void set_icon(const vl::TrayImage&) override {}
    void remove() override {}
    bool host_present() const override { return host_; }

private:
    bool host_;
};

// Sends one command and blocks until its reply, which may come from another thread. The callback
// refers to the local promise, and waiting here keeps that promise alive until it is set. A
// command must reply exactly once: a second reply would throw, and a missing one would block the
// test for good. When the dispatcher does not know the name no reply is awaited, and the "not
// found" text is made here.
vl::CommandResult call(vl::App& app, std::string_view name, json args = json::object()) {
    std::promise<vl::CommandResult> answer;
    auto future = answer.get_future();
    bool handled = vl::dispatch_command(app, name, args, [&](vl::CommandResult r) { answer.set_value(std::move(r)); });
    if (!handled) return vl::fail("Command " + std::string(name) + " not found");
    return future.get();
}

}  // namespace

TEST(Commands, StateNotManagedBeforeSetUpThenLoading) {
    TempHome home;
    TestApp test;
    auto& [shell, app] = test;

    EXPECT_EQ(call(app, "get_status").error(),
              "state not managed for field `state` on command `get_status`. You must call `.manage()` before using "
              "this command");
    // Names are case-sensitive: the lower-case engine_info is answered further down. An unknown
    // name is told apart from a known one even before set-up.
    EXPECT_EQ(call(app, "Engine_Info").error(), "Command Engine_Info not found");
    // The first 17 characters are exactly "state not managed"; the rest repeats the command's
    // name.
    EXPECT_EQ(call(app, "stop_listening").error().substr(0, 17), "state not managed");

    ASSERT_TRUE(vl::setup_app(app));
    auto status = call(app, "get_status");
    ASSERT_TRUE(status);
    // The worker runs beside the test and may already have failed on the missing library, so both
    // states are right at this point.
    EXPECT_TRUE((*status)["state"] == "loading" || (*status)["state"] == "error") << status->dump();
    EXPECT_EQ(call(app, "speech_live_allowed").value(), ordered_json(false));
    const std::string missing_library = (home.dir / "missing.so").string();
    auto info = call(app, "engine_info").value();
    EXPECT_EQ(info["dll"], missing_library);
    EXPECT_EQ(info["model"], (home.dir / "missing.gguf").string());
    // Once the worker has given up, the reply says why: the engine library did not open.
    for (int i = 0; i < 1000 && call(app, "get_status").value()["state"] != "error"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The wait above lasts at most 20 s (1000 times 20 ms). The information is fetched again
    // because the earlier reply may predate the failure.
    info = call(app, "engine_info").value();
    ASSERT_TRUE(info.contains("failure")) << info.dump();
    EXPECT_EQ(info["failure"]["library"], true);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows is the system loader's own wording and is left open.
    EXPECT_EQ(info["failure"]["text"].get<std::string>().rfind("failed to load " + missing_library + ": ", 0), 0u)
        << info.dump();
    // After set-up the same command gets past the state check and fails for its own reason. A
    // session:stop event must have been sent by then, although no session was running.
    EXPECT_EQ(call(app, "stop_listening").error(), "not listening");
    // The inference worker may report its engine's state in between, so not necessarily last.
    auto names = shell.event_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "session:stop"), names.end());
    // Identifiers are unsigned, so -1 is refused while the arguments are read, before the path
    // matters.
    EXPECT_EQ(call(app, "transcribe_file", {{"id", -1}, {"path", "/x.wav"}}).error(),
              "invalid args `id` for command `transcribe_file`: invalid value: integer `-1`, expected u64");

    // Library commands through the dispatcher, on a real database in the temporary folder.
    auto session = call(app, "library_start_session", {{"kind", "listen"}, {"source", "Microphone"}});
    ASSERT_TRUE(session) << session.error();
    auto line = call(app, "library_add_line", {{"session", *session}, {"text", "hello there"}, {"startSec", 1.5}});
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(call(app, "library_end_session", {{"session", *session}, {"durationMs", 1000}, {"words", 2}}).value(),
              ordered_json(true));
    // Three letters are enough to find "hello there", so a search matches the beginning of a word.
    auto found = call(app, "library_search", {{"query", "hel"}});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // The key is looked for before anything is stored, and the refusal names the missing one.
    EXPECT_EQ(call(app, "library_add_line", {{"session", *session}}).error(),
              "command library_add_line missing required key text");
}

// An ordered_json iterates in insertion order, where a plain json would give sorted keys.
// Comparing the result as a vector therefore checks the order as well as the names.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Records reach the page with their keys in declared order, not sorted.
TEST(Commands, AnswersKeepTheirDeclaredKeyOrder) {
    TempHome home;
    TestApp test;
    auto& app = test.app;
    ASSERT_TRUE(vl::setup_app(app));
    auto session = call(app, "library_start_session", {{"kind", "listen"}});
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(call(app, "library_add_line", {{"session", *session}, {"text", "ordered words"}}));

    // One list serves the library list, the search and the head of the detail record, so a field
    // added to the summary has to appear at the same place in all three.
    const std::vector<std::string> summary_keys = {"id",        "kind",       "title",   "source",
                                                   "createdAt", "durationMs", "words",   "hasSummary",
                                                   "translated", "tags",      "snippet", "lineId"};
    auto list = call(app, "library_list");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(keys(list->at(0)), summary_keys);
    // Looks at the serialised text too, since that is where the order has to survive.
    EXPECT_TRUE(list->dump().starts_with(R"([{"id":)")) << list->dump();
    auto found = call(app, "library_search", {{"query", "ordered"}});
    ASSERT_TRUE(found && found->size() == 1u);
    EXPECT_EQ(keys(found->at(0)), summary_keys);

    auto detail = call(app, "library_get", {{"session", *session}});
    ASSERT_TRUE(detail) << detail.error();
    auto detail_keys = summary_keys;
    // The detail record is the summary followed by its own two keys, so "summary" and "lines" must
    // come last.
    detail_keys.insert(detail_keys.end(), {"summary", "lines"});
    EXPECT_EQ(keys(*detail), detail_keys);
    EXPECT_EQ(keys(detail->at("lines").at(0)),
              (std::vector<std::string>{"epoch", "startSec", "endSec", "id", "at", "speaker", "text", "translation"}));

    auto diar = call(app, "diar_info");
    ASSERT_TRUE(diar) << diar.error();
    EXPECT_EQ(keys(*diar), (std::vector<std::string>{"available", "upgrade", "downloadMb"}));
    auto storage = call(app, "storage_info");
    ASSERT_TRUE(storage) << storage.error();
    EXPECT_EQ(keys(*storage), (std::vector<std::string>{"modelsBytes", "libraryBytes", "runtimeBytes"}));
    auto status = call(app, "get_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(keys(*status), (std::vector<std::string>{"state", "message"}));
}

TEST(Commands, SettingsRoundTripThroughTheFile) {
    TempHome home;
    TestApp test;
    auto& app = test.app;
    ASSERT_TRUE(vl::setup_app(app));
    // The inner braces hold two plain strings, which the json library takes as an array and not as
    // a key with its value.
    json settings = {{"lang", "de-DE"}, {"customWords", {"Kubernetes", "two words"}}, {"autoDeleteDays", 30}};
    // The streamed part is evaluated only when the assertion fails, so the settings are sent a
    // second time only to obtain the error text.
    ASSERT_TRUE(call(app, "set_settings", {{"settings", settings}})) << call(app, "set_settings", {{"settings", settings}}).error();
    auto stored = call(app, "get_settings");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["lang"], "de-DE");
    EXPECT_EQ((*stored)["autoDeleteDays"], 30);
    // The running state must have the new value as well, without a restart.
    EXPECT_EQ(app.state.load()->settings_copy().lang, "de-DE");
    // A string where a flag belongs refuses the command. The 45 characters compared end inside the
    // command's name, which leaves the description of the type open.
    EXPECT_EQ(call(app, "set_settings", {{"settings", {{"gpu", "yes"}}}}).error().substr(0, 45),
              "invalid args `settings` for command `set_sett");
}

// The start-up retention sweep reads the whole library: set-up does not wait for it, and it
// still deletes the old sessions once the library is free.
TEST(SetUp, RetentionSweepRunsOffTheSetUpPath) {
    TempHome home;
    std::filesystem::create_directories(home.dir / "roaming/com.olvenmark.stt");
    // Has to exist before set-up runs, because the sweep takes its limit of 30 days from the saved
    // settings.
    std::ofstream(home.dir / "roaming/com.olvenmark.stt/settings.json") << R"({"autoDeleteDays": 30})";
    TestApp test;
    auto& app = test.app;
    auto old = vl::library_start_session(*app.library, "listen", std::nullopt);
    ASSERT_TRUE(old) << old.error();
    ASSERT_TRUE(vl::library_add_line(*app.library, {.session = *old, .text = "from last year"}));
    ASSERT_TRUE(app.library->run([&](sqlite3* db) -> vl::Result<> {
        // Starting a session takes no creation time, so the age is written straight into the
        // table. The value 1000 lies close to 1970 whether it counts seconds or milliseconds, far
        // beyond 30 days.
        if (sqlite3_exec(db, "UPDATE sessions SET created_at = 1000", nullptr, nullptr, nullptr) != SQLITE_OK)
            return vl::fail(sqlite3_errmsg(db));
        return {};
    }));

    // A long library operation (10 s at most) holds the lock while the application starts.
    std::promise<void> held, release;
    // Turns false when the holder lets go of the library. If set-up did wait for the lock, the
    // holder would give up after 10 s, clear this flag and let set-up go on, so the test would
    // fail instead of hanging.
    std::atomic<bool> holding{true};
    std::thread holder([&] {
        (void)app.library->run([&](sqlite3*) -> vl::Result<> {
            // Signalled from inside the operation: once the main thread passes its wait, the
            // library is known to be taken.
            held.set_value();
            release.get_future().wait_for(std::chrono::seconds(10));
            holding = false;
            return {};
        });
    });
    held.get_future().wait();
    auto ready = vl::setup_app(app);
    // Must be read before the release below, after which the holder clears the flag in any case.
    bool setup_waited = !holding;
    release.set_value();
    holder.join();
    // Checked only after the join. A failed assertion returns from the test at once, and
    // destroying a thread that is still joinable ends the process.
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_FALSE(setup_waited) << "set-up waited for the library";

    // Starts with one dummy entry so that the loop runs at least once. It then polls for about 10
    // s (200 times 50 ms) and stops as soon as the library is empty.
    std::vector<vl::SessionSummary> sessions{vl::SessionSummary{}};
    for (int i = 0; i < 200 && !sessions.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto listed = vl::library_list(*app.library);
        ASSERT_TRUE(listed) << listed.error();
        sessions = *listed;
    }
    EXPECT_TRUE(sessions.empty());
}

TEST(SetUp, HiddenStartShowsNothingButTheOverlayWhenCaptionsAreOn) {
    TempHome home;
    std::filesystem::create_directories(home.dir / "roaming/com.olvenmark.stt");
    {
        std::ofstream(home.dir / "roaming/com.olvenmark.stt/settings.json") << R"({"subtitles": true})";
    }
    // An obsolete voice folder goes; one without the old model file stays.
    auto tts = home.dir / "local/com.olvenmark.stt/llm/tts";
    std::filesystem::create_directories(tts / "fr");
    std::filesystem::create_directories(tts / "de");
    // The content does not matter here; the presence of this file name is what separates the
    // folder that goes from the one that stays.
    std::ofstream(tts / "fr/model.safetensors") << "x";

    TestApp hidden({"--hidden"});
    // With a host present the main window can be brought back from the tray, so it must stay
    // hidden: the exact list below has no operation on it.
    hidden.app.tray = std::make_unique<HostTray>(true);
    ASSERT_TRUE(vl::setup_app(hidden.app));
    EXPECT_EQ(hidden.shell.operations(), (std::vector<std::string>{"catch overlay", "show overlay"}));
    EXPECT_FALSE(std::filesystem::exists(tts / "fr"));
    EXPECT_TRUE(std::filesystem::exists(tts / "de"));

    // Without a tray host nothing could show a hidden main window: it starts minimised.
    for (bool no_tray : {true, false}) {
        TestApp trayless({"--hidden"});
        // The first pass leaves the application without any tray object, the second gives it a
        // tray whose host is absent. Both must end the same way.
        if (!no_tray) trayless.app.tray = std::make_unique<HostTray>(false);
        ASSERT_TRUE(vl::setup_app(trayless.app));
        EXPECT_EQ(trayless.shell.operations(),
                  (std::vector<std::string>{"catch overlay", "show overlay", "minimize main"}));
    }

    TestApp visible;
    ASSERT_TRUE(vl::setup_app(visible.app));
    // Only the first two operations are compared. The saved settings still turn captions on, so
    // operations on the overlay may follow.
    EXPECT_EQ(visible.shell.operations().front(), "show main");
    EXPECT_EQ(visible.shell.operations().at(1), "focus main");
}

TEST(Windows, OverlayEventsAndMissingWindow) {
    vl::testing::FakeShell shell;
    vl::App app;
    app.shell = &shell;
    app.events = &shell;

    // Runs without set-up: these window functions need just the shell and the event sink. Showing
    // the overlay first resets its pin and then reports it visible, while hiding sends the second
    // event alone.
    ASSERT_TRUE(vl::set_overlay_visible(app, true));
    EXPECT_EQ(shell.event_names(), (std::vector<std::string>{"overlay:pin", "overlay:visible"}));
    EXPECT_EQ(shell.events()[0].payload, "false");
    EXPECT_EQ(shell.events()[1].payload, "true");
    shell.clear();
    ASSERT_TRUE(vl::set_overlay_visible(app, false));
    EXPECT_EQ(shell.event_names(), (std::vector<std::string>{"overlay:visible"}));
    shell.clear();
    ASSERT_TRUE(vl::set_overlay_click_through(app, true));
    EXPECT_EQ(shell.operations(), (std::vector<std::string>{"ignore overlay"}));
    EXPECT_EQ(shell.events().at(0).payload, "true");

    shell.clear();
    shell.fail_show = true;
    EXPECT_EQ(vl::set_overlay_visible(app, true).error(), "cannot show overlay");
    // The page must not be told that the overlay is visible when showing it failed.
    EXPECT_TRUE(shell.events().empty());

    // The failing show is still switched on, yet the error is now about the missing window, so the
    // window is looked up before it is shown.
    shell.windows = {"main"};
    EXPECT_EQ(vl::set_overlay_visible(app, true).error(), "overlay window missing");
    EXPECT_EQ(vl::set_overlay_click_through(app, false).error(), "overlay window missing");
    vl::set_indicator_visible(app, true);  // missing indicator: nothing happens
}

// A closed window hides; only the main window without a tray host to bring it back ends the app,
// which hides every window at once and then ends the loop.
TEST(Windows, CloseHidesUnlessNothingCouldShowTheMainWindowAgain) {
    // The order matters: the windows disappear first, and the loop ends last with code 0.
    const std::vector<std::string> ends = {"hide main", "hide overlay", "hide indicator", "exit 0"};
    // The optional has three meanings: a tray with a host, a tray without one, and no tray at all.
    // The last two must behave alike for the main window.
    struct Case {
        std::optional<bool> tray_host;  // no tray at all when empty
        std::string label;
        std::vector<std::string> operations;
    };
    for (const Case& c : std::vector<Case>{{true, "main", {"hide main"}},
                                           {false, "main", ends},
                                           {std::nullopt, "main", ends},
                                           {false, "overlay", {"hide overlay"}},
                                           {true, "indicator", {"hide indicator"}}}) {
        // A flag prints as 1 or 0, so a failing case is named for example "main 0" or "main no
        // tray".
        SCOPED_TRACE(c.label + " " + (c.tray_host ? std::to_string(*c.tray_host) : "no tray"));
        vl::testing::FakeShell shell;
        vl::App app;
        app.shell = &shell;
        app.events = &shell;
        if (c.tray_host) app.tray = std::make_unique<HostTray>(*c.tray_host);
        vl::hide_on_close(app, c.label);
        // Ending the application may go on in a thread of its own. It has to be joined before the
        // operations are read, or the list could still be growing. The cases that only hide a
        // window leave nothing to join.
        if (app.ending_thread.joinable()) app.ending_thread.join();
        EXPECT_EQ(shell.operations(), c.operations);
    }
}

TEST(Tray, ListeningDotOnA32PixelIcon) {
    // Every byte is 7, the alpha included, so a pixel the drawing left alone can be told from a
    // painted one.
    vl::TrayImage icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 7)};
    vl::TrayImage marked = vl::listening_icon(icon);
    auto pixel = [&](int x, int y) {
        // Four bytes per pixel, row after row: pixel (21, 21) starts at 4 * (21 * 32 + 21) = 2772.
        size_t at = 4 * (size_t(y) * 32 + x);
        return std::vector<uint8_t>(marked.rgba.begin() + at, marked.rgba.begin() + at + 4);
    };
    EXPECT_EQ(pixel(21, 21), (std::vector<uint8_t>{0xE0, 0x45, 0x45, 0xFF}));
    EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{7, 7, 7, 7}));
    EXPECT_EQ(pixel(31, 31), (std::vector<uint8_t>{7, 7, 7, 7}));  // outside r = 9.6 of (21.4, 21.4)
    // Near the left edge but inside: 9.4 across and 0.4 down from the centre make about 9.41, less
    // than the radius of 9.6.
    EXPECT_EQ(pixel(12, 21), (std::vector<uint8_t>{0xE0, 0x45, 0x45, 0xFF}));
}

// Quitting in the middle of a session releases the state with the capture thread still running:
// it is stopped and waited for instead of ending the process through std::terminate.
TEST(SetUp, ReleasingTheStateStopsARunningCapture) {
    auto state = std::make_unique<vl::AppState>();
    // Both flags are shared with the thread by copy, so they outlive the state and can still be
    // read after its release.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    state->live = vl::LiveSession{stop, std::thread([stop, ended] {
                                      while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      *ended = true;
                                  })};
    // The release has to set the stop flag and then join. The check right after it would fail if
    // the thread were merely detached, and a join without the flag would wait for ever.
    state.reset();
    EXPECT_TRUE(*ended);
}

// Threads the system refuses: the inference worker's at set-up leaves the status saying why;
// a task command's answers with the reason instead of ending the process.
TEST(SetUp, RefusedThreadsGiveTheirTexts) {
    TempHome home;
    TestApp test;
    // Stands in for the system refusing a thread: the work it is given is dropped without being
    // run.
    auto refuse = [](std::function<void()>) -> vl::Result<std::thread> {
        return vl::fail(vl::thread_refusal_text("Resource temporarily unavailable"));
    };
    // The factory is shared by the whole process. The earlier one is kept and put back below,
    // because the later commands need real threads to answer.
    auto previous = vl::replace_thread_factory(refuse);
    ASSERT_TRUE(vl::setup_app(test.app));
    EXPECT_EQ(call(test.app, "stop_listening").error(), "unable to create a thread: Resource temporarily unavailable");
    vl::replace_thread_factory(previous);
    // The refusal happened during set-up, so the status keeps it although threads can be made
    // again. Comparing the whole text also fixes the order of the two keys.
    EXPECT_EQ(call(test.app, "get_status").value().dump(),
              R"({"state":"error","message":"unable to create a thread: Resource temporarily unavailable"})");
    // Listen tells why there is no engine; waiting would not help.
    EXPECT_EQ(call(test.app, "start_listening", {{"device", nullptr}, {"lang", nullptr}}).error(),
              "unable to create a thread: Resource temporarily unavailable");
    // The same command was refused above for want of a thread; with the factory restored it
    // reaches its own answer.
    EXPECT_EQ(call(test.app, "stop_listening").error(), "not listening");
}

// An engine library that is not there: the status names it, and so does Listen's refusal.
TEST(SetUp, AMissingEngineLibraryIsNamedWhenListenIsRefused) {
    TempHome home;
    TestApp test;
    ASSERT_TRUE(vl::setup_app(test.app));
    json status = json::object();
    // Begins with an empty object, so the first round reads an empty state and asks at least once.
    // The limit is about 30 s.
    for (int i = 0; i < 600 && status.value("state", "") != "error"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        status = call(test.app, "get_status").value();
    }
    const std::string library = (home.dir / "missing.so").string();
    ASSERT_EQ(status["state"], "error") << status.dump();
    // The path stands there twice: once from the application's own prefix and once at the head of
    // the system loader's message.
    EXPECT_EQ(status["message"], "failed to load " + library + ": " + library +
                                     ": cannot open shared object file: No such file or directory");
    // The refusal has to repeat the status text word for word, so the user reads the same reason
    // in both places.
    EXPECT_EQ(call(test.app, "start_listening", {{"device", nullptr}, {"lang", nullptr}}).error(), status["message"]);
}

// The saved model path is outside input: a malformed Whisper model, or a path with a NUL, leaves
// the application started and degraded with the load's text. A page command with such a path
// names no file.
TEST(SetUp, AMalformedSavedModelLeavesTheAppDegradedWithItsText) {
    const std::filesystem::path good = std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures/models/whisper-forced.bin";
    struct Case {
        std::string model_file;  // written into the temporary folder; empty: the path alone
        // May contain a NUL, so the value is built with an explicit length: 15 characters, the NUL
        // and 4 more make 20. A plain literal would end at the NUL.
        std::string model_path_suffix;
        std::string message_start;
    } cases[] = {
        {"ggml-bad.bin", "", "Could not load the speech model: the model file ends before its weights"},
        {"", std::string("ggml-forced.bin\0.txt", 20), "file not found: "},
    };
    for (const Case& c : cases) {
        TempHome home;
        // Each TempHome sets this variable to a missing file. It is removed again in every round
        // so that the path from the settings is the one tried.
        unsetenv("STT_MODEL");
        std::filesystem::path model = home.dir / c.model_file;
        if (!c.model_file.empty()) {
            std::ifstream in(good, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const uint32_t n_mel = 0x7fffffff;  // the mel filters' first size, after the magic and 11 values
            // The offset is 4 bytes of magic plus 11 values of 4 bytes, 48 in all. The size
            // written there is the largest a signed 32-bit number can hold, far more than the file
            // contains.
            std::memcpy(bytes.data() + 48, &n_mel, 4);
            std::ofstream(model, std::ios::binary) << bytes;
        } else {
            // A valid model lies under the name that precedes the NUL. If the path were cut there,
            // this file would be opened; the expected "file not found" shows that the whole path
            // counts.
            std::filesystem::copy_file(good, home.dir / "ggml-forced.bin");
        }
        const std::string model_path = (c.model_file.empty() ? home.dir / c.model_path_suffix : model).string();
        std::filesystem::create_directories(home.dir / "roaming/com.olvenmark.stt");
        // Writing through the json library escapes the NUL, so it survives the settings file.
        std::ofstream(home.dir / "roaming/com.olvenmark.stt/settings.json") << json{{"modelPath", model_path}}.dump();

        TestApp test;
        ASSERT_TRUE(vl::setup_app(test.app));
        json status;
        for (int i = 0; i < 600; ++i) {
            status = call(test.app, "get_status").value();
            // Also leaves on "ready", so a model that loads against expectation fails the check
            // below at once instead of after the full wait.
            if (status["state"] == "error" || status["state"] == "ready") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status["state"], "error") << status.dump();
        // The type is tested first, because reading a string out of a null message would throw.
        EXPECT_TRUE(status["message"].is_string() &&
                    status["message"].get<std::string>().starts_with(c.message_start)) << status.dump();
        if (c.model_file.empty()) {
            EXPECT_EQ(status["message"], "file not found: " + model_path);
        }

        // Length 5 covers the NUL and ".wav". The command must report the complete path, in the
        // round where the shorter name exists as well as in the one where it does not.
        std::string with_nul = (home.dir / "ggml-forced.bin").string() + std::string("\0.wav", 5);
        EXPECT_EQ(call(test.app, "transcribe_file", {{"id", uint64_t(1)}, {"path", with_nul}}).error(), "file not found: " + with_nul);
    }
}
