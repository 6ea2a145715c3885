// The application shell as the desktop sees it: a second launch, a restart, the tray driven over
// D-Bus as a tray host drives it, and the captions overlay letting clicks through to the window
// below.
#include <regex>

#include "journey.h"

using namespace e2e;

namespace {

const std::string gdbus = "/usr/bin/gdbus";

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The app's tray item as the stand-in tray host saw it register, driven like a tray host drives
// it: properties of org.kde.StatusNotifierItem and the com.canonical.dbusmenu menu.
struct TrayItem {
    AppRun& app;
    std::string bus_name;
    std::string path;
    std::string menu;

    std::pair<int, std::string> call(const std::string& object, const std::string& method,
                                     const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"call", "--session", "--dest", bus_name, "--object-path", object,
                                         "--method", method};
        argv.insert(argv.end(), args.begin(), args.end());
        return app.x_command(gdbus, argv);
    }

    std::string property(const std::string& name) const {
        return call(path, "org.freedesktop.DBus.Properties.Get", {"org.kde.StatusNotifierItem", name}).second;
    }

    // The menu item id shown with `label`, or -1.
    int item_id(const std::string& label) const {
        std::string layout = call(menu, "com.canonical.dbusmenu.GetLayout", {"0", "1", "['label']"}).second;
        std::smatch m;
        if (std::regex_search(layout, m, std::regex("\\((\\d+), \\{'label': <'" + label + "'>")))
            return std::stoi(m[1]);
        return -1;
    }

    // The RGBA bytes (hex) of one pixel of the icon the item shows now, read from the file that
    // the item names by its icon theme path and icon name.
    std::string icon_pixel(int x, int y) const {
        std::smatch folder, name;
        std::string theme = property("IconThemePath"), icon = property("IconName");
        if (!std::regex_search(theme, folder, std::regex("<'([^']*)'>")) ||
            !std::regex_search(icon, name, std::regex("<'([^']*)'>")))
            return theme + icon;
        const std::string script =
            "import sys, gi; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf\n"
            "p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]); x, y = int(sys.argv[2]), int(sys.argv[3])\n"
            "at = y * p.get_rowstride() + x * p.get_n_channels(); print(p.get_pixels()[at:at + 4].hex())";
        return app.x_command("/usr/bin/python3", {"-c", script, folder[1].str() + "/" + name[1].str() + ".png",
                                                   std::to_string(x), std::to_string(y)})
            .second;
    }

    bool click(const std::string& label) const {
        int id = item_id(label);
        return id >= 0 && call(menu, "com.canonical.dbusmenu.Event", {std::to_string(id), "clicked", "<0>", "0"}).first == 0;
    }
};

}  // namespace

// A second launch (hidden or not) hands over to the running app, which shows and focuses its
// main window; the second process ends at once and never makes windows of its own.
TEST_F(Journey, SecondLaunchShowsAndFocusesTheFirst) {
    harness_options_ = {"--wm"};
    // The worker switch counts only as the first argument: this is the desktop app, started hidden.
    auto app = start({"--hidden", "--speaker-worker", "runtime", "model"});
    ASSERT_FALSE(HasFatalFailure());
    // No tray host could show a hidden window: it starts minimised (StartAtLogin… below).
    EXPECT_EQ(window_state(*app, "main")["visible"], true);

    for (std::vector<std::string> args : {std::vector<std::string>{"--hidden"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(args.empty() ? "plain" : "--hidden");
        ASSERT_EQ(app->request({{"op", "hide"}, {"window", "main"}})["ok"], true);
        ASSERT_TRUE(eventually([&] { return window_state(*app, "main")["visible"] == false; }));

        // The same environment as the first, on its display and session bus; a control channel
        // of its own would appear only if the second process made windows.
        fs::path second_control = home_ / "control-second";
        std::vector<std::string> env;
        for (const auto& e : app->environment())
            if (!e.starts_with("VELLORAN_TEST_CONTROL=")) env.push_back(e);
        env.push_back("VELLORAN_TEST_CONTROL=" + second_control.string());
        env.push_back("DISPLAY=" + app->display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + app->bus_address());
        auto second = vl::fixture::CheckedChild::spawn(
            VELLORAN_APP, args,
            {.stdout_mode = vl::StdioMode::null, .stderr_mode = vl::StdioMode::pipe, .environment = env});
        ASSERT_TRUE(second) << second.error();
        std::string second_log;
        std::thread reader([&] { second_log = vl::read_to_end(second->stderr_fd().get()).value_or(""); });
        std::optional<int> code;
        eventually([&] {
            code = second->try_wait().value_or(std::nullopt);
            return code.has_value();
        });
        if (!code) second->kill();
        reader.join();
        EXPECT_EQ(code, 0) << second_log;
        EXPECT_FALSE(fs::exists(second_control));

        EXPECT_TRUE(eventually([&] {
            json main = window_state(*app, "main");
            return main["visible"] == true && main["focused"] == true;
        })) << window_state(*app, "main").dump();
        auto [found, ids] = app->x_command(xdotool_program, {"search", "--onlyvisible", "--name", "^Velloran$"});
        EXPECT_EQ(count_of(ids, "\n"), 1u) << ids;
    }
    app->screenshot("second-launch-shows-first");
    EXPECT_EQ(app->quit(), 0);
    // With no tray host the app keeps running and says so once.
    EXPECT_EQ(count_of(app->log(), "[tray] no system tray is running; Velloran keeps running without its icon"), 1u)
        << app->log();
}

// Without a tray host (a desktop with no notification area) nothing could bring a hidden main
// window back: closing it through the window manager ends the app with 0, as "Quit" does.
TEST_F(Journey, ClosingTheMainWindowWithoutATrayHostEndsTheApp) {
    harness_options_ = {"--wm"};
    auto app = start({});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] {
        json main = window_state(*app, "main");
        return main["visible"] == true && main["focused"] == true;
    })) << window_state(*app, "main").dump();
    app->x_command(xdotool_program, {"key", "alt+F4"});
    EXPECT_EQ(app->wait_for_exit(30s), 0) << app->log();
    EXPECT_EQ(count_of(app->log(), "[tray] the main window was closed and no system tray is running; Velloran ends"), 1u)
        << app->log();
}

// The tray as a tray host drives it: "Show Window" shows the main window, and so does the icon's
// activation after the window manager closed it (which only hides it); "Start/Stop Dictation"
// starts and stops a dictation (the icon's title follows); "Quit" in the middle of a dictation
// ends the app with 0 after its exit clean-up: the output that the dictation muted is unmuted
// again and the usage-report queue is written with the closing event.
TEST_F(Journey, TrayMenuShowsDictatesAndQuits) {
    fs::remove(home_ / "config/com.olvenmark.stt/no_analytics.txt");  // usage reports on
    ASSERT_TRUE(pulse_->add_null_sink({.name = "feed", .description = "Feed"}));
    ASSERT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "feed"));
    ASSERT_TRUE(pulse_->set_default_source("mic"));
    const fs::path items = home_ / "tray-items";
    harness_options_ = {"--wm"};
    wrapper_ = {"/usr/bin/python3", (build_dir / "fixtures/desktop/fake_tray_watcher.py").string(), items.string()};
    auto app = start({"--hidden"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"muteWhileListening", true}}}}), json({{"ok", nullptr}}));

    ASSERT_TRUE(eventually([&] { return !read_file(items).empty(); })) << app->log();
    std::istringstream line(read_file(items));
    TrayItem tray{*app, "", "", ""};
    line >> tray.bus_name >> tray.path;
    std::smatch m;
    std::string menu = tray.property("Menu");
    ASSERT_TRUE(std::regex_search(menu, m, std::regex("objectpath '([^']+)'"))) << menu;
    tray.menu = m[1];
    ASSERT_TRUE(eventually([&] { return tray.item_id("Quit") >= 0; }));
    EXPECT_GE(tray.item_id("Show Window"), 0);
    EXPECT_EQ(tray.property("Title"), "(<'Velloran'>,)\n");

    EXPECT_EQ(window_state(*app, "main")["visible"], false);
    ASSERT_TRUE(tray.click("Show Window"));
    EXPECT_TRUE(eventually([&] {
        json main = window_state(*app, "main");
        return main["visible"] == true && main["focused"] == true;
    })) << window_state(*app, "main").dump();
    // Closing the window through the window manager only hides it; the icon's own activation (a
    // middle click in indicator hosts) brings back the same page.
    ASSERT_EQ(app->eval("main", "window.kept = 'page state'; return true;")["value"], true);
    app->x_command(xdotool_program, {"key", "alt+F4"});
    EXPECT_TRUE(eventually([&] { return window_state(*app, "main")["visible"] == false; }));
    EXPECT_EQ(tray.call(tray.path, "org.kde.StatusNotifierItem.SecondaryActivate", {"0", "0"}).first, 0);
    EXPECT_TRUE(eventually([&] { return window_state(*app, "main")["visible"] == true; }));
    EXPECT_EQ(app->eval("main", "return window.kept;")["value"], "page state");
    ASSERT_TRUE(app->wait_for("main", ready));
    // With a tray host the texts speak of the tray, the autostart entry's comment too.
    ASSERT_TRUE(app->click(".nav-item", "Dictate"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.dictate-view')?.innerText.includes("
                                      "'Works in any app, even while Velloran sits in the tray.');"))
        << app->text();
    EXPECT_EQ(app->invoke("set_autostart", {{"enabled", true}}), json({{"ok", nullptr}}));
    EXPECT_NE(read_file(home_ / "config/autostart/velloran.desktop").find("\nComment=Starts Velloran in the tray at sign-in\n"),
              std::string::npos);

    // A dictation that cannot start (its microphone is gone) is only told on stderr (checked at
    // the end); the main thread is free again once a page script runs.
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"muteWhileListening", true}, {"device", "gone-mic"}}}}),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(tray.click("Start/Stop Dictation"));
    EXPECT_EQ(app->eval("main", "return true;")["value"], true);
    EXPECT_EQ(window_state(*app, "indicator")["visible"], false);
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"muteWhileListening", true}}}}), json({{"ok", nullptr}}));

    auto listening = [&](bool on) {
        return eventually([&] {
            return tray.property("Title") == (on ? "(<'Velloran is listening'>,)\n" : "(<'Velloran'>,)\n") &&
                   pulse_->sink_muted("speakers").value_or(!on) == on &&
                   window_state(*app, "indicator")["visible"] == on;
        });
    };
    // While listening the icon carries the red dot in its lower right corner (32 x 32 icon).
    ASSERT_TRUE(tray.click("Start/Stop Dictation"));
    EXPECT_TRUE(listening(true)) << tray.property("Title") << app->log();
    EXPECT_EQ(tray.icon_pixel(21, 21), "e04545ff\n");
    ASSERT_TRUE(tray.click("Start/Stop Dictation"));
    EXPECT_TRUE(listening(false)) << tray.property("Title");
    EXPECT_EQ(tray.icon_pixel(21, 21), "12847eff\n");  // the plain icon again
    ASSERT_TRUE(tray.click("Start/Stop Dictation"));
    ASSERT_TRUE(listening(true)) << tray.property("Title");
    app->screenshot("tray-dictation");

    ASSERT_TRUE(tray.click("Quit"));
    EXPECT_EQ(app->wait_for_exit(60s), 0) << app->log();
    EXPECT_EQ(pulse_->sink_muted("speakers").value_or(true), false);
    std::string queue = read_file(home_ / "config/com.olvenmark.stt/telemetry-queue.jsonl");
    EXPECT_NE(queue.find("\"e\":\"app_open\""), std::string::npos) << queue;
    EXPECT_NE(queue.find("\"e\":\"app_close\""), std::string::npos) << queue;
    EXPECT_EQ(app->log().find("no system tray"), std::string::npos) << app->log();
    EXPECT_EQ(count_of(app->log(), "[tray] failed to start dictation: "), 1u) << app->log();
}

// With click-through on (the overlay's pin), a click on the overlay reaches the window under it
// and the overlay page sees nothing; with it off, the overlay takes the click.
TEST_F(Journey, PinnedOverlayLetsClicksThrough) {
    harness_options_ = {"--wm"};
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app->invoke("set_overlay_visible", {{"visible", true}}), json({{"ok", nullptr}}));
    // The overlay places itself near the bottom of the screen; the main window goes under it.
    ASSERT_TRUE(eventually([&] {
        json o = window_state(*app, "overlay");
        return o["visible"] == true && o["y"].get<int>() > 300;
    })) << window_state(*app, "overlay").dump();
    json overlay = window_state(*app, "overlay");
    const int x = overlay["x"].get<int>() + overlay["width"].get<int>() / 2;
    const int y = overlay["y"].get<int>() + overlay["height"].get<int>() / 2;
    std::string main_xid = std::to_string(window_state(*app, "main")["xid"].get<uint64_t>());
    app->x_command(xdotool_program, {"windowmove", main_xid, "0", std::to_string(y - 200)});
    ASSERT_TRUE(eventually([&] {
        json w = window_state(*app, "main");
        int top = w["y"], left = w["x"];
        return top <= y && y < top + w["height"].get<int>() && left <= x && x < left + w["width"].get<int>();
    })) << window_state(*app, "main").dump();

    const std::string counter =
        "if (window.downs === undefined) { window.downs = 0; window.addEventListener('mousedown', () => window.downs++, "
        "true); } return true;";
    ASSERT_EQ(app->eval("main", counter)["value"], true);
    ASSERT_EQ(app->eval("overlay", counter)["value"], true);
    // A page script round trip first: the app's main loop has turned since the input shape
    // changed, so the change has reached the X server before the click.
    auto click = [&] {
        app->eval("overlay", "return true;");
        app->x_command(xdotool_program, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    };

    // The user pins the overlay with its own button.
    ASSERT_EQ(app->eval("overlay", "document.querySelector('button[title^=\"Click-through\"]').click(); return true;")["value"],
              true);
    ASSERT_TRUE(eventually([&] { return window_state(*app, "overlay")["ignoreCursorEvents"] == true; }));
    click();
    EXPECT_TRUE(app->wait_for("main", "return window.downs === 1;")) << app->eval("main", "return window.downs;");
    EXPECT_EQ(app->eval("overlay", "return window.downs;")["value"], 0);
    app->screenshot("overlay-click-through");

    // Unpinned from the main window, the overlay catches the mouse again.
    EXPECT_EQ(app->invoke("set_overlay_click_through", {{"enabled", false}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return window_state(*app, "overlay")["ignoreCursorEvents"] == false; }));
    click();
    EXPECT_TRUE(app->wait_for("overlay", "return window.downs === 1;")) << app->eval("overlay", "return window.downs;");
    EXPECT_EQ(app->eval("main", "return window.downs;")["value"], 1);
}

namespace {

// One tools/call of transcribe_audio through an MCP server started as an MCP client starts it:
// the command alone, in the user's environment. The tool's text, or what went wrong.
std::string transcribe_through(const fs::path& server, const fs::path& home, const fs::path& audio) {
    vl::SpawnOptions options;
    options.stdin_mode = vl::StdioMode::pipe;
    options.stdout_mode = vl::StdioMode::pipe;
    options.environment = std::vector<std::string>{"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                                                   "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin"};
    auto child = vl::fixture::CheckedChild::spawn(server, {}, options);
    if (!child) return child.error();
    json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                 {"params", {{"name", "transcribe_audio"}, {"arguments", {{"path", audio.string()}}}}}};
    (void)vl::write_all(child->stdin_fd().get(), call.dump() + "\n");
    child->stdin_fd().reset();
    std::string out = vl::read_to_end(child->stdout_fd().get()).value_or("");
    if (child->wait().value_or(-1) != 0) return "the server failed: " + out;
    json reply = json::parse(out.substr(0, out.find('\n')), nullptr, false);
    if (!reply.contains("result")) return "no result: " + out;
    return reply["result"]["content"][0].value("text", "");
}

}  // namespace

// "Start at login" runs what the run command runs, as a login runs it: the executable with
// --hidden and none of the run command's variables. It finds its engine library and model beside
// itself, shows its main window minimised where no tray host could show it, and captions; its
// Settings show no tier in use for its own model, offer no deletion while nothing is downloaded,
// and set up velloran-mcp for Claude Desktop, which then transcribes as Claude would start it.
TEST_F(Journey, StartAtLoginRunsTheSameWorkingApp) {
    harness_options_ = {"--wm"};
    fs::create_directories(home_ / "config/Claude");
    auto app = start({"--hidden"}, {"-STT_DLL", "-STT_MODEL"});
    ASSERT_FALSE(HasFatalFailure());
    const json main = window_state(*app, "main");
    EXPECT_EQ(main["visible"], true) << main.dump();
    EXPECT_TRUE(eventually([&] {
        return app->x_command("/usr/bin/xprop", {"-id", main["xid"].dump(), "WM_STATE"}).second.find("Iconic") !=
               std::string::npos;
    })) << app->x_command("/usr/bin/xprop", {"-id", main["xid"].dump(), "WM_STATE"}).second;

    const fs::path resources = fs::path(VELLORAN_APP).parent_path() / "resources";
    ASSERT_TRUE(app->wait_for("main", ready, 60s))
        << app->text() << app->log();
    EXPECT_EQ(app->invoke("engine_info")["ok"],
              json({{"dll", (resources / "libparakeet.so").string()}, {"model", (resources / "speech-model.gguf").string()}}));
    EXPECT_EQ(app->invoke("start_listening", {{"device", nullptr}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));

    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('[data-row=tier] .row-title')?.innerText === "
                                      "'No tier in use' && !document.querySelector('[data-row=tier] button') && "
                                      "!document.querySelector('.tier-label.selected');"))
        << app->text();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('[data-size=models]').innerText === '0 B' && "
                                      "[...document.querySelectorAll('button')].find(b => b.innerText === 'Delete…').disabled;"))
        << app->text();

    // velloran-mcp beside the app, registered with Claude Desktop and run as Claude runs it.
    ASSERT_TRUE(app->wait_for("main", "return [...document.querySelectorAll('button')].some(b => b.innerText === 'Connect' && !b.disabled);"))
        << app->text();
    ASSERT_TRUE(app->click("button", "Connect"));
    ASSERT_TRUE(app->wait_for("main", "return [...document.querySelectorAll('.note')].some(n => n.innerText.startsWith('Added.'));"))
        << app->text();
    const json config = json::parse(read_file(home_ / "config/Claude/claude_desktop_config.json"), nullptr, false);
    const fs::path server = fs::path(VELLORAN_APP).parent_path() / "velloran-mcp";
    ASSERT_EQ(config["mcpServers"]["velloran"], json({{"command", server.string()}})) << config.dump();
    EXPECT_EQ(transcribe_through(config["mcpServers"]["velloran"]["command"].get<std::string>(), home_,
                                 vl::fixture::audio_fixture("speech.wav")),
              "alpha bravo charlie delta");

    // The entry written for the login starts exactly this run: the executable's absolute path, --hidden.
    ASSERT_TRUE(app->click("label.switch-row", "Start at login"));
    const fs::path entry = home_ / "config/autostart/velloran.desktop";
    ASSERT_TRUE(eventually([&] { return fs::exists(entry); })) << app->text();
    EXPECT_NE(read_file(entry).find("\nExec=" + std::string(VELLORAN_APP) + " --hidden\n"), std::string::npos)
        << read_file(entry);
    // Brought up from its minimised state, the window shows what the checks above read.
    ASSERT_EQ(app->request({{"op", "focus"}, {"window", "main"}})["ok"], true);
    app->eval("main", "document.querySelector('.tiers').scrollIntoView({block: 'center'}); return true;");
    app->screenshot("start-at-login-settings");
    EXPECT_EQ(app->quit(), 0);
}

// restart_app starts the program again with the old arguments (a hidden start stays hidden, with a
// tray host to show it) and the old process ends with 0; the new one takes over the settings and
// serves its pages.
TEST_F(Journey, RestartStartsTheAppAgainWithItsArguments) {
    const fs::path first_exit = home_ / "first-exit";
    wrapper_ = {"/usr/bin/python3", (build_dir / "fixtures/desktop/fake_tray_watcher.py").string(),
                (home_ / "tray-items").string(),
                "/usr/bin/python3", (build_dir / "fixtures/desktop/reaper.py").string(), first_exit.string()};
    auto app = start({"--hidden"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"lang", "fr-FR"}}}}), json({{"ok", nullptr}}));
    // The process ends inside the command: no answer comes back.
    app->eval("main", "window.webkit.messageHandlers.velloran.postMessage({kind: 'invoke', cmd: 'restart_app', args: {}});"
                      " return true;");
    ASSERT_TRUE(eventually([&] { return !read_file(first_exit).empty(); })) << app->log();
    EXPECT_EQ(read_file(first_exit), "0\n");

    ASSERT_TRUE(app->reconnect()) << app->log();
    EXPECT_EQ(window_state(*app, "main")["visible"], false);
    EXPECT_EQ(app->invoke("get_settings")["ok"]["lang"], "fr-FR");
    EXPECT_EQ(app->invoke("get_status")["ok"].is_object(), true);
}

// "--speaker-worker" as the first argument makes the process the speaker worker: no display, no
// bus, no window; 2 for a missing argument (nothing printed), 1 with "[diar] worker: " on an error.
TEST(ProcessEntry, SpeakerWorkerSwitchExitCodes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("DISPLAY=") && !std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS="))
            env.emplace_back(*e);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string log_start;
    };
    for (const Case& c : std::vector<Case>{{{"--speaker-worker"}, 2, ""},
                                           {{"--speaker-worker", "/nonexistent"}, 2, ""},
                                           {{"--speaker-worker", "/nonexistent", "/nonexistent.onnx"}, 1, "[diar] worker: "}}) {
        SCOPED_TRACE(c.args.size());
        auto worker = vl::fixture::CheckedChild::spawn(
            VELLORAN_APP, c.args,
            {.stdin_mode = vl::StdioMode::null, .stdout_mode = vl::StdioMode::null, .stderr_mode = vl::StdioMode::pipe,
             .environment = env});
        ASSERT_TRUE(worker) << worker.error();
        std::string log = vl::read_to_end(worker->stderr_fd().get()).value_or("");
        EXPECT_EQ(worker->wait(), c.code) << log;
        EXPECT_EQ(log.substr(0, c.log_start.size()), c.log_start);
        if (c.log_start.empty()) {
            EXPECT_EQ(log, "");
        }
    }
}
