#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstring>
#include <future>
#include <iterator>
#include <thread>

#include "app.h"
#include "app_state.h"
#include "commands.h"
#include "fake_shell.h"
#include "setup.h"
#include "tray.h"
#include "windows.h"

using nlohmann::json;

namespace {

struct TempHome {
    std::filesystem::path dir;
    TempHome() {
        char pattern[] = "/tmp/vl-app-XXXXXX";
        dir = mkdtemp(pattern);
        setenv("HOME", dir.c_str(), 1);
        setenv("APPDATA", (dir / "roaming").c_str(), 1);
        setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        setenv("STT_DLL", (dir / "missing.so").c_str(), 1);
        setenv("STT_MODEL", (dir / "missing.gguf").c_str(), 1);
        setenv("OLVENMARK_API_BASE", "http://127.0.0.1:9", 1);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// An application handle on a shell without windows and without a tray.
struct TestApp {
    vl::testing::FakeShell shell;
    vl::App app;
    explicit TestApp(std::vector<std::string> args = {}) {
        app.shell = &shell;
        app.events = &shell;
        app.with_tray = false;
        app.args = std::move(args);
    }
};

vl::Result<json> call(vl::App& app, std::string_view name, json args = json::object()) {
    std::promise<vl::Result<json>> answer;
    auto future = answer.get_future();
    bool handled = vl::dispatch_command(app, name, args, [&](vl::Result<json> r) { answer.set_value(std::move(r)); });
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
    EXPECT_EQ(call(app, "Engine_Info").error(), "Command Engine_Info not found");
    EXPECT_EQ(call(app, "stop_listening").error().substr(0, 17), "state not managed");

    ASSERT_TRUE(vl::setup_app(app));
    auto status = call(app, "get_status");
    ASSERT_TRUE(status);
    EXPECT_TRUE((*status)["state"] == "loading" || (*status)["state"] == "error") << status->dump();
    EXPECT_EQ(call(app, "speech_live_allowed").value(), json(false));
    EXPECT_EQ(call(app, "engine_info").value(),
              json({{"dll", (home.dir / "missing.so").string()}, {"model", (home.dir / "missing.gguf").string()}}));
    EXPECT_EQ(call(app, "stop_listening").error(), "not listening");
    EXPECT_EQ(shell.event_names().back(), "session:stop");
    EXPECT_EQ(call(app, "transcribe_file", {{"id", -1}, {"path", "/x.wav"}}).error(),
              "invalid args `id` for command `transcribe_file`: invalid value: integer `-1`, expected u64");

    // Library commands through the dispatcher, on a real database in the temporary folder.
    auto session = call(app, "library_start_session", {{"kind", "listen"}, {"source", "Microphone"}});
    ASSERT_TRUE(session) << session.error();
    auto line = call(app, "library_add_line", {{"session", *session}, {"text", "hello there"}, {"startSec", 1.5}});
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(call(app, "library_end_session", {{"session", *session}, {"durationMs", 1000}, {"words", 2}}).value(),
              json(true));
    auto found = call(app, "library_search", {{"query", "hel"}});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(call(app, "library_add_line", {{"session", *session}}).error(),
              "command library_add_line missing required key text");
}

TEST(Commands, SettingsRoundTripThroughTheFile) {
    TempHome home;
    TestApp test;
    auto& app = test.app;
    ASSERT_TRUE(vl::setup_app(app));
    json settings = {{"lang", "de-DE"}, {"customWords", {"Kubernetes", "two words"}}, {"autoDeleteDays", 30}};
    ASSERT_TRUE(call(app, "set_settings", {{"settings", settings}})) << call(app, "set_settings", {{"settings", settings}}).error();
    auto stored = call(app, "get_settings");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["lang"], "de-DE");
    EXPECT_EQ((*stored)["autoDeleteDays"], 30);
    EXPECT_EQ(app.state.load()->settings_copy().lang, "de-DE");
    EXPECT_EQ(call(app, "set_settings", {{"settings", {{"gpu", "yes"}}}}).error().substr(0, 45),
              "invalid args `settings` for command `set_sett");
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
    std::ofstream(tts / "fr/model.safetensors") << "x";

    TestApp hidden({"--hidden"});
    ASSERT_TRUE(vl::setup_app(hidden.app));
    EXPECT_EQ(hidden.shell.operations(), (std::vector<std::string>{"catch overlay", "show overlay"}));
    EXPECT_FALSE(std::filesystem::exists(tts / "fr"));
    EXPECT_TRUE(std::filesystem::exists(tts / "de"));

    TestApp visible;
    ASSERT_TRUE(vl::setup_app(visible.app));
    EXPECT_EQ(visible.shell.operations().front(), "show main");
    EXPECT_EQ(visible.shell.operations().at(1), "focus main");
}

TEST(Windows, OverlayEventsAndMissingWindow) {
    vl::testing::FakeShell shell;
    vl::App app;
    app.shell = &shell;
    app.events = &shell;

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
    EXPECT_TRUE(shell.events().empty());

    shell.windows = {"main"};
    EXPECT_EQ(vl::set_overlay_visible(app, true).error(), "overlay window missing");
    EXPECT_EQ(vl::set_overlay_click_through(app, false).error(), "overlay window missing");
    vl::set_indicator_visible(app, true);  // missing indicator: nothing happens
}

TEST(Tray, ListeningDotOnA32PixelIcon) {
    vl::TrayImage icon{32, 32, std::vector<uint8_t>(32 * 32 * 4, 7)};
    vl::TrayImage marked = vl::listening_icon(icon);
    auto pixel = [&](int x, int y) {
        size_t at = 4 * (size_t(y) * 32 + x);
        return std::vector<uint8_t>(marked.rgba.begin() + at, marked.rgba.begin() + at + 4);
    };
    EXPECT_EQ(pixel(21, 21), (std::vector<uint8_t>{0xE0, 0x45, 0x45, 0xFF}));
    EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{7, 7, 7, 7}));
    EXPECT_EQ(pixel(31, 31), (std::vector<uint8_t>{7, 7, 7, 7}));  // outside r = 9.6 of (21.4, 21.4)
    EXPECT_EQ(pixel(12, 21), (std::vector<uint8_t>{0xE0, 0x45, 0x45, 0xFF}));
}

// Quitting in the middle of a session releases the state with the capture thread still running:
// it is stopped and waited for instead of ending the process through std::terminate.
TEST(SetUp, ReleasingTheStateStopsARunningCapture) {
    auto state = std::make_unique<vl::AppState>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    state->live = vl::LiveSession{stop, std::thread([stop, ended] {
                                      while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                      *ended = true;
                                  })};
    state.reset();
    EXPECT_TRUE(*ended);
}

// The saved model path is outside input: a malformed Whisper model, or a path with a NUL, leaves
// the application started and degraded with the load's text. A page command with such a path
// names no file.
TEST(SetUp, AMalformedSavedModelLeavesTheAppDegradedWithItsText) {
    const std::filesystem::path good = std::filesystem::path(VELLORAN_BINARY_DIR) / "fixtures/models/whisper-forced.bin";
    struct Case {
        std::string model_file;  // written into the temporary folder; empty: the path alone
        std::string model_path_suffix;
        std::string message_start;
    } cases[] = {
        {"ggml-bad.bin", "", "Could not load the speech model: the model file ends before its weights"},
        {"", std::string("ggml-forced.bin\0.txt", 20), "file not found: "},
    };
    for (const Case& c : cases) {
        TempHome home;
        unsetenv("STT_MODEL");
        std::filesystem::path model = home.dir / c.model_file;
        if (!c.model_file.empty()) {
            std::ifstream in(good, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const uint32_t n_mel = 0x7fffffff;  // the mel filters' first size, after the magic and 11 values
            std::memcpy(bytes.data() + 48, &n_mel, 4);
            std::ofstream(model, std::ios::binary) << bytes;
        } else {
            std::filesystem::copy_file(good, home.dir / "ggml-forced.bin");
        }
        const std::string model_path = (c.model_file.empty() ? home.dir / c.model_path_suffix : model).string();
        std::filesystem::create_directories(home.dir / "roaming/com.olvenmark.stt");
        std::ofstream(home.dir / "roaming/com.olvenmark.stt/settings.json") << json{{"modelPath", model_path}}.dump();

        TestApp test;
        ASSERT_TRUE(vl::setup_app(test.app));
        json status;
        for (int i = 0; i < 600; ++i) {
            status = call(test.app, "get_status").value();
            if (status["state"] == "error" || status["state"] == "ready") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status["state"], "error") << status.dump();
        EXPECT_TRUE(status["message"].is_string() &&
                    status["message"].get<std::string>().starts_with(c.message_start)) << status.dump();
        if (c.model_file.empty()) EXPECT_EQ(status["message"], "file not found: " + model_path);

        std::string with_nul = (home.dir / "ggml-forced.bin").string() + std::string("\0.wav", 5);
        EXPECT_EQ(call(test.app, "transcribe_file", {{"id", uint64_t(1)}, {"path", with_nul}}).error(), "file not found: " + with_nul);
    }
}
