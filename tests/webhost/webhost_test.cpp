// The desktop shell under a private X display: windows created hidden with their pages, the
// security policy, command round trips and refusals per window, events both ways, navigation
// and the link opener, what the screen shows, files dragged in from another program, and the
// dialogs answered from the keyboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "tests/fixtures/desktop/control_client.h"
#include "tests/fixtures/desktop/x_drag.h"
#include "tests/fixtures/process/checked_child.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string fixtures = VELLORAN_BINARY_DIR "/fixtures/desktop";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One demo program on its own display, with its own data folders and a link-opener stand-in
// that records the addresses it is asked to open.
class Webhost : public ::testing::Test {
protected:
    void start(std::vector<std::string> harness_args, std::vector<std::string> demo_args = {}) {
        char pattern[] = "/tmp/vl-webhost.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "data/applications");
        fs::create_directories(dir_ / "config");
        // The user's documents folder, as the XDG user folders name it.
        fs::create_directories(dir_ / "Documents");
        std::ofstream(dir_ / "config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << (dir_ / "Documents").string() << "\"\n";
        std::ofstream(dir_ / "record-url.sh") << "#!/bin/sh\necho \"$1\" >> " << (dir_ / "opened").string() << "\n";
        fs::permissions(dir_ / "record-url.sh", fs::perms::owner_all);
        std::ofstream(dir_ / "data/applications/vl-test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (dir_ / "record-url.sh").string()
            << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
        std::ofstream(dir_ / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=vl-test-browser.desktop\n"
               "x-scheme-handler/http=vl-test-browser.desktop\n";

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.starts_with("DISPLAY=") || entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
            env.push_back(entry);
        }
        env.push_back("VELLORAN_TEST_CONTROL=" + (dir_ / "control").string());
        env.push_back("XVFB_DISPLAY_FILE=" + (dir_ / "display").string());
        env.push_back("HOME=" + dir_.string());
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
        vl::SpawnOptions options;
        options.environment = env;
        options.stdout_mode = vl::StdioMode::null;
        harness_args.push_back("--");
        harness_args.push_back(WEBHOST_DEMO);
        for (auto& a : demo_args) harness_args.push_back(a);
        auto child =
            vl::fixture::CheckedChild::spawn(fixtures + "/run-under-xvfb.sh", harness_args, options, "webhost_demo");
        ASSERT_TRUE(child.has_value()) << child.error();
        child_ = std::move(*child);

        // The control socket appears once the windows exist (slow on a busy machine).
        for (int i = 0; i < 2400 && fd_ < 0; ++i) {
            ASSERT_TRUE(child_.running() && !*child_.try_wait()) << "the demo ended early";
            if (fs::exists(dir_ / "control")) fd_ = connect_control();
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_GE(fd_, 0) << "no control socket";
        display_ = read_file(dir_ / "display");
        while (!display_.empty() && display_.back() == '\n') display_.pop_back();
        // Wait until every page has run its module script.
        // A script sent while the first document is still replacing the blank one is lost with
        // it, so ask again.
        for (const char* window : {"main", "overlay", "indicator"}) {
            json loaded;
            for (int attempt = 0; attempt < 50; ++attempt) {
                loaded = eval(window,
                              "for (let i = 0; i < 400 && !window.moduleRan; i++) await new Promise(r => "
                              "setTimeout(r, 25)); return !!window.moduleRan;");
                if (loaded["ok"] == true) break;
            }
            ASSERT_EQ(loaded, json({{"ok", true}, {"value", true}})) << window;
        }
    }

    void TearDown() override {
        if (fd_ >= 0) {
            request({{"op", "quit"}, {"code", 0}});
            ::close(fd_);
            auto code = child_.wait();
            EXPECT_TRUE(code.has_value() && *code == 0);
        } else if (child_.running()) {
            // The harness leads its own process group: end the display, the demo and its helpers.
            child_.send_signal(SIGTERM, true);
            (void)child_.wait();
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    int connect_control() { return vl::test::connect_control(dir_ / "control"); }

    json request(const json& message) {
        auto reply = vl::test::control_request(fd_, message);
        EXPECT_TRUE(reply.has_value());
        return reply.value_or(json(json::value_t::discarded));
    }

    json eval(const std::string& window, const std::string& script) {
        return request({{"op", "eval"}, {"window", window}, {"script", script}});
    }

    // The value of an invoke from `window`'s page: {"ok": result} or {"error": text}.
    json invoke(const std::string& window, const std::string& command, const json& args = json::object()) {
        return post(window, {{"kind", "invoke"}, {"cmd", command}, {"args", args}});
    }

    // The answer to one message posted by `window`'s page: {"ok": result} or {"error": text}.
    json post(const std::string& window, const json& message) {
        json reply = eval(window, "try { return {ok: await window.bridge.post(" + message.dump() +
                                      ")}; } catch (e) { return {error: e}; }");
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["value"];
    }

    json received(const std::string& window) { return eval(window, "return window.received;")["value"]; }

    std::string pixel(int x, int y) {
        fs::path shot = dir_ / "shot.png";
        std::string script = "DISPLAY=" + display_ + " " + fixtures + "/screenshot.sh " + shot.string() +
                             " && /usr/bin/convert " + shot.string() + " -format '%[pixel:p{" + std::to_string(x) +
                             "," + std::to_string(y) + "}]' info:";
        auto run = vl::fixture::run_shell(script);
        return run.code < 0 ? "" : run.out;
    }

    // Polls a condition in `window`'s page until it holds, for at most 30 s.
    bool wait_for(const std::string& window, const std::string& condition) {
        json r = eval(window, "const end = Date.now() + 30000; while (Date.now() < end) { if (" + condition +
                                  ") return true; await new Promise(r => setTimeout(r, 25)); } return false;");
        return r["value"] == true;
    }

    // The payloads of the "window:drag-drop" events `window`'s page received.
    json drags(const std::string& window = "main") {
        return eval(window, "return window.received.filter(e => e.event === 'window:drag-drop').map(e => e.payload);")
            ["value"];
    }

    // Shows the main window; its geometry.
    json show_main() {
        EXPECT_EQ(request({{"op", "show"}, {"window", "main"}})["ok"], true);
        json main;
        for (int i = 0; i < 400; ++i) {
            main = request({{"op", "windows"}})["value"]["main"];
            if (main["visible"] == true && main["width"].get<int>() > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return main;
    }

    fs::path dir_;
    std::string display_;
    vl::fixture::CheckedChild child_;
    int fd_ = -1;
};

TEST_F(Webhost, WindowsStartHiddenWithTheirPagesUnderThePolicy) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    json windows = request({{"op", "windows"}})["value"];
    for (auto [label, page] : {std::pair{"main", "index.html"}, {"overlay", "overlay.html"},
                               {"indicator", "indicator.html"}}) {
        EXPECT_EQ(windows[label]["visible"], false) << label;
        EXPECT_EQ(windows[label]["uri"], std::string("app://localhost/") + page);
    }
    // Module scripts with their hashes run; the inline script is blocked; inline styles apply.
    EXPECT_EQ(eval("main", "return [window.moduleRan, window.inlineRan === undefined, "
                           "getComputedStyle(document.getElementById('styled')).width];")["value"],
              json({true, true, "123px"}));
    // A missing file is answered as missing.
    EXPECT_EQ(eval("main", "return (await fetch('/assets/none.js').then(r => r.status, () => 'failed'));")["value"],
              "failed");
}

TEST_F(Webhost, CommandsRoundTripAndFailWithTheirText) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    json args = {{"a", 1}, {"s", "ü \" \\ \n"}, {"list", {1, 2.5, nullptr}}};
    EXPECT_EQ(invoke("main", "echo", args), json({{"ok", args}}));
    EXPECT_EQ(invoke("main", "fail", {{"message", "stop listening first"}}), json({{"error", "stop listening first"}}));
    EXPECT_EQ(invoke("main", "later", {{"n", 2}}), json({{"ok", {{"n", 2}}}}));
    EXPECT_EQ(invoke("main", "drop"), json({{"error", "command drop ended without an answer"}}));
    EXPECT_EQ(invoke("main", "nope"), json({{"error", "Command nope not found"}}));
    EXPECT_EQ(invoke("main", "plugin:app|version"), json({{"ok", "0.14.1"}}));
    EXPECT_EQ(invoke("main", "plugin:app|identifier"), json({{"ok", "com.olvenmark.stt"}}));
}

TEST_F(Webhost, EachWindowCallsOnlyWhatItsPageUses) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* window;
        const char* command;
        json args;
        json expected;
    } cases[] = {
        {"overlay", "set_overlay_visible", {{"visible", false}}, {{"ok", nullptr}}},
        {"overlay", "set_overlay_click_through", {{"enabled", true}}, {{"ok", nullptr}}},
        {"overlay", "echo", json::object(), {{"error", "Command echo not allowed by ACL"}}},
        {"indicator", "set_overlay_visible", json::object(), {{"error", "Command set_overlay_visible not allowed by ACL"}}},
        {"main", "plugin:window|close", json::object(), {{"error", "Command plugin:window|close not allowed by ACL"}}},
        {"overlay", "plugin:window|hide", json::object(), {{"error", "Command plugin:window|hide not allowed by ACL"}}},
        {"indicator", "plugin:window|set_size", json::object(),
         {{"error", "Command plugin:window|set_size not allowed by ACL"}}},
        {"overlay", "plugin:window|outer_size", json::object(), {{"ok", {{"width", 780}, {"height", 170}}}}},
        {"indicator", "plugin:window|outer_size", json::object(), {{"ok", {{"width", 250}, {"height", 66}}}}},
        {"main", "plugin:opener|open_url", {{"url", "http://olvenmark.com/"}},
         {{"error", "Not allowed to open url http://olvenmark.com/"}}},
        {"main", "plugin:opener|open_url", {{"url", "https://example.com/"}},
         {{"error", "Not allowed to open url https://example.com/"}}},
        {"main", "plugin:tray|new", json::object(), {{"error", "plugin tray not found"}}},
        {"main", "plugin:window|theme", json::object(), {{"error", "Command plugin:window|theme not found"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(invoke(c.window, c.command, c.args), c.expected) << c.window << " " << c.command;
    // The windows were not changed by the refused calls.
    json windows = request({{"op", "windows"}})["value"];
    for (const char* label : {"main", "overlay", "indicator"}) EXPECT_EQ(windows[label]["visible"], false);

    // The pages' own message kinds go through the same table.
    struct Message {
        const char* window;
        json message;
        json expected;
    } messages[] = {
        {"overlay", {{"kind", "window"}, {"op", "outerSize"}}, {{"ok", {{"width", 780}, {"height", 170}}}}},
        {"overlay", {{"kind", "window"}, {"op", "setPosition"}, {"args", {{"x", 40}, {"y", 50}}}}, {{"ok", nullptr}}},
        {"indicator", {{"kind", "window"}, {"op", "setIgnoreCursorEvents"}, {"args", {{"ignore", true}}}},
         {{"error", "Command plugin:window|set_ignore_cursor_events not allowed by ACL"}}},
        {"main", {{"kind", "open"}, {"url", "https://example.com/"}},
         {{"error", "Not allowed to open url https://example.com/"}}},
        {"overlay", {{"kind", "clipboard"}, {"text", "x"}}, {{"error", "Command clipboard|write_text not allowed by ACL"}}},
        {"main", {{"kind", "clipboard"}, {"text", "copied"}}, {{"ok", nullptr}}},
        {"main", {{"kind", "teleport"}}, {{"error", "unknown message kind teleport"}}},
        {"main", {{"cmd", "echo"}}, {{"error", "invalid command message"}}},
        {"main", {{"kind", 5}}, {{"error", "invalid command message"}}},
    };
    for (const auto& m : messages) EXPECT_EQ(post(m.window, m.message), m.expected) << m.message.dump();

    json monitor = post("overlay", {{"kind", "window"}, {"op", "primaryMonitor"}})["ok"];
    EXPECT_EQ(monitor["width"], 1280);
    EXPECT_EQ(monitor["height"], 1024);
    EXPECT_EQ(monitor["scaleFactor"], 1.0);
}

TEST_F(Webhost, BackEndEventsReachEveryPageInOrderAndPageEventsStayAmongPages) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    // A back-end event goes to every window.
    EXPECT_EQ(request({{"op", "emit"}, {"event", "demo:ping"}, {"payload", {{"n", 1}}}})["ok"], true);
    // An event emitted while a command runs arrives before the command's answer.
    EXPECT_EQ(eval("main",
                   "await window.bridge.invoke('emit_back', {event: 'demo:ping', payload: 2});"
                   "return window.received.map(e => e.payload.n ?? e.payload);")["value"],
              json({1, 2}));
    for (const char* window : {"overlay", "indicator"}) {
        json got = eval(window,
                        "for (let i = 0; i < 400 && window.received.length < 2; i++) await new Promise(r => "
                        "setTimeout(r, 25)); return window.received;")["value"];
        EXPECT_EQ(got, json({{{"event", "demo:ping"}, {"payload", {{"n", 1}}}},
                             {{"event", "demo:ping"}, {"payload", 2}}}))
            << window;
    }
    // A page cannot reach the back end's listeners, nor send other pages what the pages never
    // send: each is refused, and nothing arrives anywhere.
    struct Refused {
        const char* window;
        json message;
        const char* error;
    } refused[] = {
        {"main", {{"kind", "emit"}, {"event", "demo:to-backend"}, {"payload", {{"x", "y"}}}},
         "Event demo:to-backend to every window not allowed by ACL"},
        {"indicator", {{"kind", "emit"}, {"event", "demo:to-backend"}}, "Event demo:to-backend to every window not allowed by ACL"},
        {"overlay", {{"kind", "emit"}, {"event", "demo:to-backend"}, {"target", "main"}},
         "Event demo:to-backend to main not allowed by ACL"},
        {"overlay", {{"kind", "emit"}, {"event", "subtitle:update"}, {"target", "overlay"}},
         "Event subtitle:update to overlay not allowed by ACL"},
        {"main", {{"kind", "emit"}, {"event", "subtitle:update"}, {"target", "nowhere"}},
         "Event subtitle:update to nowhere not allowed by ACL"},
    };
    for (const auto& r : refused) EXPECT_EQ(post(r.window, r.message), json({{"error", r.error}})) << r.message.dump();
    // emitTo reaches only the named window.
    EXPECT_EQ(eval("main", "await window.bridge.emitTo('overlay', 'subtitle:update', {current: 'hi'}); "
                           "return 1;")["value"],
              1);
    json overlay = eval("overlay",
                        "for (let i = 0; i < 400 && !window.received.some(e => e.event === 'subtitle:update'); "
                        "i++) await new Promise(r => setTimeout(r, 25)); return window.received.filter(e => "
                        "e.event === 'subtitle:update');")["value"];
    EXPECT_EQ(overlay, json::array({{{"event", "subtitle:update"}, {"payload", {{"current", "hi"}}}}}));
    EXPECT_EQ(eval("main", "return window.received.filter(e => e.event === 'subtitle:update').length;")["value"], 0);
    // The refused events came nowhere, and no back-end listener answered them (the answer would
    // have come long before the allowed event).
    for (const char* window : {"main", "overlay", "indicator"})
        EXPECT_EQ(eval(window, "return window.received.filter(e => e.event.startsWith('demo:') && e.event !== "
                               "'demo:ping').length;")["value"],
                  0)
            << window;
    // A bad event name is refused with its text.
    EXPECT_EQ(post("main", {{"kind", "emit"}, {"event", "bad name"}}),
              json({{"error", "only alphanumeric, '-', '/', ':', '_' permitted for event names: bad name"}}));

    // A shown window that its page moves hears where it went; the other windows do not.
    ASSERT_EQ(request({{"op", "show"}, {"window", "overlay"}})["ok"], true);
    EXPECT_EQ(post("overlay", {{"kind", "window"}, {"op", "setPosition"}, {"args", {{"x", 40}, {"y", 50}}}}),
              json({{"ok", nullptr}}));
    json moved = eval("overlay",
                      "for (let i = 0; i < 400; i++) { const m = window.received.filter(e => e.event === "
                      "'window:moved').pop(); if (m && m.payload.x === 40) return m.payload; await new Promise(r => "
                      "setTimeout(r, 25)); } return null;")["value"];
    EXPECT_EQ(moved, json({{"x", 40}, {"y", 50}}));
    EXPECT_EQ(eval("indicator", "return window.received.filter(e => e.event === 'window:moved').length;")["value"], 0);
}

TEST_F(Webhost, NavigationStaysOnTheAppAndLinksGoToTheOpenerInScope) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    eval("main", "location.href = 'https://example.com/'; return 1;");
    EXPECT_EQ(invoke("main", "echo", {{"still", "here"}}), json({{"ok", {{"still", "here"}}}}));
    EXPECT_EQ(request({{"op", "windows"}})["value"]["main"]["uri"], "app://localhost/index.html");

    EXPECT_EQ(post("main", {{"kind", "open"}, {"url", "https://olvenmark.com/about"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke("main", "plugin:opener|open_url", {{"url", "https://olvenmark.com"}}), json({{"ok", nullptr}}));
    std::string opened;
    for (int i = 0; i < 400 && std::count(opened.begin(), opened.end(), '\n') < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        opened = read_file(dir_ / "opened");
    }
    EXPECT_EQ(opened, "https://olvenmark.com/about\nhttps://olvenmark.com\n");
}

TEST_F(Webhost, WindowsCarryTheApplicationIcon) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    json main = show_main();
    ASSERT_TRUE(main["xid"].is_number());
    std::string script = "DISPLAY=" + display_ + " xprop -id " + std::to_string(main["xid"].get<unsigned long>()) +
                         " _NET_WM_ICON | head -c 100";
    const std::string out = vl::fixture::run_shell(script).out;
    EXPECT_TRUE(out.starts_with("_NET_WM_ICON(CARDINAL) =")) << out;
    EXPECT_NE(out.find("Icon (32 x 32)"), std::string::npos) << out;
}

TEST_F(Webhost, ScreenshotShowsTheShownPage) {
    start({"--wm"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(request({{"op", "show"}, {"window", "main"}})["ok"], true);
    std::string centre;
    json main;
    for (int i = 0; i < 200; ++i) {
        main = request({{"op", "windows"}})["value"]["main"];
        if (main["visible"] == true && main["width"].get<int>() > 0) {
            centre = pixel(main["x"].get<int>() + main["width"].get<int>() / 2,
                           main["y"].get<int>() + main["height"].get<int>() / 2);
            if (centre == "srgb(42,111,219)") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(centre, "srgb(42,111,219)") << main.dump();
    EXPECT_EQ(main["visible"], true);
}

// Which kinds arrived, in order, with runs of "over" folded into one.
std::vector<std::string> kinds(const json& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (out.empty() || out.back() != e["kind"] || e["kind"] != "over") out.push_back(e["kind"]);
    return out;
}

TEST_F(Webhost, FilesDraggedFromAnotherProgramReachTheirWindowAsLocalPaths) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    json main = show_main();
    int cx = main["x"].get<int>() + 200, cy = main["y"].get<int>() + 200;
    // Names with a space and non-ASCII text arrive as they are; a name that is not UTF-8, a web
    // address and a file of another host are left out.
    std::string spaced = (dir_ / "a b.wav").string(), accented = (dir_ / "grüße.mp3").string();
    std::string not_utf8 = (dir_ / "bad\xff.wav").string();
    for (const auto& f : {spaced, accented, not_utf8}) std::ofstream(f) << "x";
    auto drag = vl::test::XDrag::start(display_, 1100, 900,
                                       {spaced, not_utf8, "https://example.com/x.wav", accented,
                                        "file://elsewhere.example/tmp/r.wav"});
    ASSERT_TRUE(drag) << drag.error();
    ASSERT_TRUE(drag->press());
    ASSERT_TRUE(drag->move_to(cx, cy));
    ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'enter')")) << drags().dump();
    ASSERT_TRUE(drag->move_to(cx + 60, cy + 40));
    ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'over')")) << drags().dump();
    ASSERT_TRUE(drag->release());
    ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'drop')")) << drags().dump();

    json events = drags();
    EXPECT_EQ(kinds(events), (std::vector<std::string>{"enter", "over", "drop"})) << events.dump();
    json expected = {spaced, accented};
    EXPECT_EQ(events.front()["paths"], expected);
    EXPECT_EQ(events.back()["paths"], expected);
    // The view stayed on its page, and the other windows heard nothing.
    EXPECT_EQ(request({{"op", "windows"}})["value"]["main"]["uri"], "app://localhost/index.html");
    EXPECT_EQ(drags("overlay"), json::array());
    EXPECT_EQ(drags("indicator"), json::array());
}

TEST_F(Webhost, DragsThatLeaveOrCarryNoFilesDropNothing) {
    start({});
    ASSERT_FALSE(HasFatalFailure());
    json main = show_main();
    int cx = main["x"].get<int>() + 200, cy = main["y"].get<int>() + 200;
    std::string file = (dir_ / "kept.wav").string();
    std::ofstream(file) << "x";
    {
        // In and out again, released outside.
        auto drag = vl::test::XDrag::start(display_, 1100, 900, {file});
        ASSERT_TRUE(drag) << drag.error();
        ASSERT_TRUE(drag->press());
        ASSERT_TRUE(drag->move_to(cx, cy));
        ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'enter')")) << drags().dump();
        ASSERT_TRUE(drag->move_to(1150, 1000));
        ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'leave')")) << drags().dump();
        ASSERT_TRUE(drag->release());
        json events = drags();
        EXPECT_EQ(kinds(events).front(), "enter");
        EXPECT_EQ(kinds(events).back(), "leave");
        EXPECT_EQ(events.front()["paths"], json({file}));
        for (const auto& e : events) EXPECT_NE(e["kind"], "drop");
    }
    eval("main", "window.received.length = 0; return 1;");
    {
        // Only a web address: released over the page, it is neither dropped nor followed.
        auto drag = vl::test::XDrag::start(display_, 1100, 900, {"https://example.com/page"});
        ASSERT_TRUE(drag) << drag.error();
        ASSERT_TRUE(drag->press());
        ASSERT_TRUE(drag->move_to(cx, cy));
        ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'enter')")) << drags().dump();
        ASSERT_TRUE(drag->move_to(cx + 20, cy + 20));
        ASSERT_TRUE(drag->release());
        ASSERT_TRUE(wait_for("main", "window.received.some(e => e.payload.kind === 'leave' || e.payload.kind === 'drop')"));
        json events = drags();
        EXPECT_EQ(kinds(events).back(), "leave") << events.dump();
        EXPECT_EQ(events.front()["paths"], json::array());
    }
    EXPECT_EQ(request({{"op", "windows"}})["value"]["main"]["uri"], "app://localhost/index.html");
    EXPECT_EQ(invoke("main", "echo", {{"still", "here"}}), json({{"ok", {{"still", "here"}}}}));
}

// The shell's dialogs, opened by the page and answered with the keyboard like a user would.
class Dialogs : public Webhost {
protected:
    void SetUp() override {
        start({"--wm"});
        ASSERT_FALSE(HasFatalFailure());
        // A hidden page's timers are throttled; the dialogs belong to the shown main window.
        show_main();
        fs::create_directories(dir_ / "audio");
        for (const char* name : {"one.wav", "two.mp3", "notes.txt"}) std::ofstream(dir_ / "audio" / name) << "x";
    }

    using Steps = std::vector<std::vector<std::string>>;

    // Posts a dialog message from the main page, gives the dialog titled `title` the focus,
    // runs xdotool once per step (a "type" takes the rest of its step), and returns the page's
    // answer {"ok": value} or {"error": text}.
    json answer(const json& message, const std::string& title, const Steps& steps) {
        EXPECT_EQ(eval("main", "window.dialogAnswer = undefined; window.bridge.post(" + message.dump() +
                                   ").then(v => window.dialogAnswer = {ok: v}, e => window.dialogAnswer = {error: e}); "
                                   "return 1;")["value"],
                  1);
        // xdotool's search ends with an X error (BadWindow) when a window it looks at closes
        // meanwhile, the previous dialog say: it is asked again, not left to wait with --sync.
        int found = 1;
        std::string ids;
        for (int i = 0; i < 600 && found != 0; ++i) {
            std::tie(found, ids) = vl::test::run_on_display(display_, "/usr/bin/xdotool",
                                                            {"search", "--onlyvisible", "--name", "^" + title + "$"});
            if (found != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(found, 0) << "no dialog " << title;
        if (found != 0) return nullptr;
        std::string id = ids.substr(0, ids.find('\n'));
        EXPECT_EQ(vl::test::run_on_display(display_, "/usr/bin/xdotool", {"windowactivate", "--sync", id, "sleep", "0.3"}).first, 0);
        for (const auto& step : steps) EXPECT_EQ(vl::test::run_on_display(display_, "/usr/bin/xdotool", step).first, 0);
        EXPECT_TRUE(wait_for("main", "window.dialogAnswer !== undefined")) << title;
        // The next dialog of the same title must not be confused with this one while it closes.
        for (int i = 0; i < 100 && vl::test::run_on_display(display_, "/usr/bin/xdotool",
                                                            {"search", "--onlyvisible", "--name", "^" + title + "$"})
                                           .first == 0;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return eval("main", "return window.dialogAnswer;")["value"];
    }

    // Types `path` into the file chooser's location entry and confirms it.
    static Steps type_location(const std::string& path) {
        return {{"key", "ctrl+l", "sleep", "0.3"}, {"type", path}, {"sleep", "0.3", "key", "Return"}};
    }

    // An open dialog that starts in the folder of the test's audio files. (One that starts in
    // Recent, slowed down as under the sanitizers' whole stacks, loses a Return typed after a path.)
    json open_message(bool multiple) {
        return {{"kind", "dialog"}, {"dialog", "open"},
                {"options", {{"title", "Pick audio"}, {"multiple", multiple}, {"defaultPath", (dir_ / "audio").string()},
                             {"filters", {{{"name", "Audio"}, {"extensions", {"wav", "mp3"}}}}}}}};
    }
};

TEST_F(Dialogs, OpenAnswersTheChosenFilesOrNothing) {
    std::string one = (dir_ / "audio/one.wav").string(), two = (dir_ / "audio/two.mp3").string();
    EXPECT_EQ(answer(open_message(false), "Pick audio", type_location("one.wav")), json({{"ok", one}}));
    EXPECT_EQ(answer(open_message(true), "Pick audio", type_location(two)), json({{"ok", {two}}}));
    // Every file the folder shows (the filter hides notes.txt) selected and opened.
    json both = answer(open_message(true), "Pick audio", {{"sleep", "0.5", "key", "ctrl+a", "sleep", "0.3", "key", "Return"}});
    ASSERT_TRUE(both["ok"].is_array()) << both.dump();
    std::vector<std::string> got = both["ok"];
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{one, two}));
    EXPECT_EQ(answer(open_message(true), "Pick audio", {{"key", "Escape"}}), json({{"ok", nullptr}}));
}

TEST_F(Dialogs, SaveAnswersTheTypedPathOrNothing) {
    json message = {{"kind", "dialog"}, {"dialog", "save"},
                    {"options", {{"title", "Export"}, {"defaultPath", "transcript.txt"},
                                 {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}};
    std::string target = (dir_ / "audio/out.txt").string();
    EXPECT_EQ(answer(message, "Export", {{"key", "ctrl+a"}, {"type", target}, {"sleep", "0.3", "key", "Return"}}), json({{"ok", target}}));
    EXPECT_FALSE(fs::exists(target));  // the dialog only chooses; the caller writes
    EXPECT_EQ(answer(message, "Export", {{"key", "Escape"}}), json({{"ok", nullptr}}));
}

// A save proposing a bare file name starts in the user's documents folder (set up by `start`),
// not in the program's working folder; a dialog the page left untitled says what
// it is rather than carrying the program's file name.
TEST_F(Dialogs, SaveStartsInTheDocumentsFolderAndUntitledDialogsSayWhatTheyAre) {
    json save = {{"kind", "dialog"}, {"dialog", "save"},
                 {"options", {{"defaultPath", "talk.txt"}, {"filters", {{{"name", "Text"}, {"extensions", {"txt"}}}}}}}};
    EXPECT_EQ(answer(save, "Save File", {{"key", "Return"}}), json({{"ok", (dir_ / "Documents/talk.txt").string()}}));
    json open = {{"kind", "dialog"}, {"dialog", "open"}, {"options", json::object()}};
    EXPECT_EQ(answer(open, "Open File", {{"key", "Escape"}}), json({{"ok", nullptr}}));
}

TEST_F(Dialogs, MessageAnswersWhetherOkWasPressed) {
    auto message = [](json options) {
        return json{{"kind", "dialog"}, {"dialog", "message"}, {"message", "Delete this session?"},
                    {"options", options}};
    };
    json confirm = {{"title", "Delete session"}, {"kind", "warning"}, {"buttons", "OkCancel"}};
    EXPECT_EQ(answer(message(confirm), "Delete session", {{"key", "alt+o"}}), json({{"ok", true}}));
    EXPECT_EQ(answer(message(confirm), "Delete session", {{"key", "alt+c"}}), json({{"ok", false}}));
    EXPECT_EQ(answer(message(confirm), "Delete session", {{"key", "Escape"}}), json({{"ok", false}}));
    EXPECT_EQ(answer(message({{"title", "Notice"}}), "Notice", {{"key", "Return"}}), json({{"ok", true}}));
}

}  // namespace
