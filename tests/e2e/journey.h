// The shared harness of the journeys: one run of velloran_app under a private X display with a
// private sound server, the stand-in engine and a temporary home, driven through the test
// control channel (scripts run in its pages) and checked by what the pages show and what is stored.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/pulse_harness.h"
#include "tests/fixtures/desktop/control_client.h"
#include "tests/fixtures/process/checked_child.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

inline const fs::path build_dir = VELLORAN_BINARY_DIR;
inline const std::string harness = VELLORAN_BINARY_DIR "/fixtures/desktop/run-under-xvfb.sh";

// The start of the line the app logs for anything the security policy blocked in a page.
inline const std::string policy_report = "[webview] content security policy violation";

// Scripts for wait_for: the main page's status line says Ready, or Listening.
inline const std::string ready = "return document.querySelector('.status-line').innerText === 'Ready';";
inline const std::string listening = "return document.querySelector('.status-line').innerText === 'Listening';";
inline const std::string xdotool_program = "/usr/bin/xdotool";

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes one variable of an environment list: "NAME=value" replaces NAME's entry or adds one;
// "-NAME" (or a bare "NAME") removes NAME's entry, so the app starts without it.
inline void set_variable(std::vector<std::string>& env, const std::string& change) {
    const size_t equals = change.find('=');
    std::string name = change.substr(0, equals);
    if (equals == std::string::npos && name.starts_with("-")) name.erase(0, 1);
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(name + "="); });
    if (equals != std::string::npos) env.push_back(change);
}

// This process's environment for a program of the journey in `home`: no display, and the
// temporary home in place of the runner's own.
inline std::vector<std::string> home_environment(const fs::path& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.starts_with("DISPLAY=") || entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    return env;
}

// The processes whose environment holds `entry` ("NAME=value"), of the program `exe` when given.
inline std::vector<pid_t> processes_with(const std::string& entry, const fs::path& exe = {}) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone;
        if (!exe.empty() && fs::read_symlink(process.path() / "exe", gone) != exe) continue;
        // Entries end with a NUL each.
        const std::string environment = std::string(1, '\0') + read_file(process.path() / "environ");
        if (environment.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos)
            found.push_back(std::stoi(pid));
    }
    return found;
}

// The processes of session `session`, one line each ("pid state (name) waiting in <kernel
// function>") with the kernel stack of its main thread: what a run that does not end waits for.
inline std::string session_processes(pid_t session) {
    std::string listing;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid pgrp session ...", where the name may hold spaces and brackets.
        const std::string stat = read_file(process.path() / "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long parent = 0, group = 0, its_session = 0;
        if (!(fields >> state >> parent >> group >> its_session) || its_session != session) continue;
        listing += pid + " " + state + " " + stat.substr(open, close - open + 1) + " waiting in " +
                   read_file(process.path() / "wchan") + "\n" + read_file(process.path() / "stack");
    }
    return listing;
}

// A private display and session bus (with xfwm4 when `harness_options` ask for it) that the runs
// of one journey join, so that the servers start once however often the journey starts the app;
// each run still starts the app as a user does. run-under-xvfb.sh keeps the session while `cat`
// reads a pipe from this process: it ends when the last owner lets go, or when the test process
// dies.
class Desktop {
public:
    static vl::Result<std::shared_ptr<Desktop>> start(const fs::path& home, std::vector<std::string> harness_options) {
        vl::ignore_sigpipe();
        auto desktop = std::make_shared<Desktop>();
        desktop->session_file_ = home / ("desktop-" + std::to_string(++sessions_));
        std::vector<std::string> env = home_environment(home);
        env.push_back("XVFB_SESSION_FILE=" + desktop->session_file_.string());
        vl::SpawnOptions options;
        options.environment = env;
        options.stdin_mode = vl::StdioMode::pipe;
        options.stdout_mode = vl::StdioMode::null;
        options.stderr_mode = vl::StdioMode::pipe;
        harness_options.insert(harness_options.end(), {"--", "/bin/cat"});
        auto child = vl::fixture::CheckedChild::spawn(harness, harness_options, options, "the desktop session");
        if (!child) return vl::fail(child.error());
        desktop->child_ = std::move(*child);
        desktop->stderr_reader_ = std::thread([d = desktop.get()] {
            d->log_ = vl::read_to_end(d->child_.stderr_fd().get()).value_or("");
        });
        for (auto deadline = std::chrono::steady_clock::now() + 60s; !fs::exists(desktop->session_file_);) {
            if (std::chrono::steady_clock::now() >= deadline || !desktop->child_.running() ||
                desktop->child_.try_wait().value_or(std::nullopt)) {
                desktop->end();
                return vl::fail("the desktop session did not start: " + desktop->log_);
            }
            std::this_thread::sleep_for(10ms);
        }
        return desktop;
    }

    ~Desktop() { end(); }

    // What run-under-xvfb.sh --join reads.
    const fs::path& session_file() const { return session_file_; }

private:
    // Closes the pipe and waits for the servers to stop; a session that does not is killed.
    void end() {
        child_.stdin_fd().reset();
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             child_.running() && !child_.try_wait().value_or(std::nullopt);) {
            if (std::chrono::steady_clock::now() >= deadline) {
                child_.send_signal(SIGKILL, true);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        (void)child_.wait();
        if (stderr_reader_.joinable()) stderr_reader_.join();
        // Services that the session's bus started (xfconfd, which writes its settings into the
        // home as it goes) end with the bus; the home is removed only once they have.
        const std::string mark = "XVFB_SESSION_FILE=" + session_file_.string();
        for (auto deadline = std::chrono::steady_clock::now() + 10s; !processes_with(mark).empty();) {
            if (std::chrono::steady_clock::now() >= deadline) {
                for (pid_t pid : processes_with(mark)) ::kill(pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    static inline int sessions_ = 0;
    fs::path session_file_;
    vl::fixture::CheckedChild child_;
    std::thread stderr_reader_;
    std::string log_;
};

// One run of velloran_app on its own display, or in `desktop` when given. `extra_env` changes the
// run's environment after the defaults below (see set_variable: "STT_MODEL=/x.gguf" replaces the
// stand-in model, "-STT_MODEL" starts without one). `harness_options` go to run-under-xvfb.sh
// (e.g. "--wm"; a desktop has its own); `wrapper` is a command line that starts the app as its
// last arguments; `program` is the app's executable, which finds its resources beside it.
class AppRun {
public:
    AppRun(const fs::path& home, std::vector<std::string> extra_env, std::vector<std::string> args = {},
           std::vector<std::string> harness_options = {}, std::vector<std::string> wrapper = {},
           std::shared_ptr<Desktop> desktop = nullptr, fs::path program = VELLORAN_APP)
        : home_(home), desktop_(std::move(desktop)), program_(std::move(program)) {
        // A write to the control channel of an app that has just ended is an error, not the end
        // of the test process.
        vl::ignore_sigpipe();
        control_ = home / ("control-" + std::to_string(++runs_));
        bus_file_ = home / ("bus-" + std::to_string(runs_));
        std::vector<std::string> env = home_environment(home);
        env.push_back("VELLORAN_TEST_CONTROL=" + control_.string());
        env.push_back("XVFB_DISPLAY_FILE=" + (home / "display").string());
        env.push_back("XVFB_DBUS_FILE=" + bus_file_.string());
        env.push_back("STT_DLL=" + (build_dir / "engine/libparakeet.so").string());
        env.push_back("STT_MODEL=" + (build_dir / "fixtures/engine/standard.gguf").string());
        env.push_back("OLVENMARK_API_BASE=http://127.0.0.1:9");
        // The private display has no GPU: composited, every frame of a page's animations (the
        // pulsing dots while listening) would go through Mesa's software rasterizer, more than a
        // core's work while a session runs. WebKit's non-composited mode draws only what changed.
        env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
        for (const std::string& e : extra_env) set_variable(env, e);
        env_ = env;
        vl::SpawnOptions options;
        options.environment = env;
        options.stdout_mode = vl::StdioMode::null;
        options.stderr_mode = vl::StdioMode::pipe;
        std::vector<std::string> harness_args = harness_options;
        if (desktop_) harness_args = {"--join", desktop_->session_file().string()};
        harness_args.push_back("--");
        harness_args.insert(harness_args.end(), wrapper.begin(), wrapper.end());
        harness_args.push_back(program_.string());
        harness_args.insert(harness_args.end(), args.begin(), args.end());
        // The harness passes on the app's exit code, 128 + the signal for an app that a signal ended.
        auto child = vl::fixture::CheckedChild::spawn(harness, harness_args, options, "velloran_app");
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(*child);
        stderr_reader_ = std::thread([this] { log_ = vl::read_to_end(child_.stderr_fd().get()).value_or(""); });
    }

    ~AppRun() { quit(); }

    // Waits for the control channel and for the main page to have drawn its shell.
    bool ready() {
        for (int i = 0; i < 2400 && fd_ < 0; ++i) {
            if (!child_.running() || child_.try_wait().value_or(std::nullopt)) return false;
            if (fs::exists(control_)) fd_ = connect_control();
            if (fd_ < 0) std::this_thread::sleep_for(50ms);
        }
        if (fd_ < 0) return false;
        socket_known_ = ::stat(control_.c_str(), &socket_) == 0;
        return wait_for("main", "return !!document.querySelector('.sidebar');", 60s);
    }

    // Connects again to the control channel, which a new process of the app opens after a restart.
    // Until the new process has made its socket anew, the path still leads to the old one, which
    // the restarting process's child holds until it has become the new program: a connection made
    // then is dropped unanswered.
    bool reconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        auto made_anew = [&] {
            struct stat now {};
            return ::stat(control_.c_str(), &now) == 0 &&
                   (!socket_known_ || now.st_ino != socket_.st_ino || now.st_ctim.tv_sec != socket_.st_ctim.tv_sec ||
                    now.st_ctim.tv_nsec != socket_.st_ctim.tv_nsec);
        };
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!made_anew()) {
            if (std::chrono::steady_clock::now() >= deadline || !child_.running() ||
                child_.try_wait().value_or(std::nullopt))
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return ready();
    }

    // Waits for the run to end by itself (no quit request); its exit code, or nothing in time.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (child_.running()) {
            if (auto done = child_.try_wait(); done && *done) break;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return quit();
    }

    // Ends the app's process at once with SIGKILL, as a crash or a power cut would, and waits
    // for the run to end. The process is the one holding this run's control channel in its
    // environment (a restarted app too). False when none was found.
    bool kill_app() {
        bool killed = false;
        for (pid_t pid : processes_with("VELLORAN_TEST_CONTROL=" + control_.string(), program_))
            killed = ::kill(pid, SIGKILL) == 0 || killed;
        if (killed) {
            end_expected_ = true;
            child_.expect_signal(SIGKILL);
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        quit();
        return killed;
    }

    // Ends the run (asks the app to quit, or ends the harness when there is no control channel)
    // and checks its end, once: a crash, or an exit code other than 0 that the journey did not
    // ask for, fails the journey. Its exit code.
    int quit() {
        if (fd_ >= 0) {
            request({{"op", "quit"}, {"code", 0}});
            ::close(fd_);
            fd_ = -1;
        } else if (child_.running()) {
            end_expected_ = true;
            child_.send_signal(SIGTERM, true);
        }
        // An app that does not end is a failure of the journey, and is not left running behind it.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        bool killed = false;
        std::string stuck;  // the run's processes when it was given up on
        while (child_.running() && !child_.try_wait().value_or(std::nullopt)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                stuck = session_processes(child_.pid());
                child_.send_signal(SIGKILL, true);
                killed = true;
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        // A signal the journey did not send is reported by child_ too, with the crash line.
        int code = child_.wait().value_or(exit_code_);
        exit_code_ = code;
        if (stderr_reader_.joinable()) {
            stderr_reader_.join();
            // A helper process of the app (the speaker worker, say) that a signal ended is a crash.
            vl::fixture::check_child_stderr("velloran_app", log_, true, expected_helper_ends_);
            if (killed)
                ADD_FAILURE() << "the app did not end within 60 s of being asked to; the run's processes then:\n"
                              << stuck << "its output:\n" << log_;
            else if (code != 0 && !end_expected_)
                ADD_FAILURE() << "the app ended with exit code " << code << ":\n" << log_;
            else if (::testing::Test::HasFailure())
                std::cerr << "the journey has failed; the app's output:\n" << log_ << std::flush;
            // No page of any journey trips the security policy.
            if (!policy_reports_expected_) {
                EXPECT_EQ(log_.find(policy_report), std::string::npos) << log_;
            }
        }
        return code;
    }

    // For a run that ends by `signal` on purpose (a fault the journey provokes): that end is no
    // crash, and its exit code no failure.
    void expect_crash(int signal) {
        end_expected_ = true;
        child_.expect_signal(signal);
    }

    // For a run that makes the app's helper process `name` end by a signal on purpose: the app's
    // line about it is no crash.
    void expect_helper_end(std::string name) { expected_helper_ends_.push_back(std::move(name)); }

    // For a run that provokes the security policy on purpose.
    void expect_policy_reports() { policy_reports_expected_ = true; }

    json request(const json& message) {
        return vl::test::control_request(fd_, message).value_or(json());
    }

    json eval(const std::string& window, const std::string& script) {
        return request({{"op", "eval"}, {"window", window}, {"script", script}});
    }

    // What the page's own bridge answers: {"ok": value} or {"error": text}.
    json invoke(const std::string& command, const json& args = json::object()) {
        json message = {{"kind", "invoke"}, {"cmd", command}, {"args", args}};
        json reply = eval("main", "try { return {ok: await window.webkit.messageHandlers.velloran.postMessage(" +
                                      message.dump() + ")}; } catch (e) { return {error: e instanceof Error ? e.message : String(e)}; }");
        return reply["value"];
    }

    // Clicks the first element of `window` matching `selector` whose text contains `label`;
    // false when there is none.
    bool click(const std::string& selector, const std::string& label, const std::string& window = "main") {
        json r = eval(window, "const el = [...document.querySelectorAll(" + json(selector).dump() +
                                  ")].find(e => e.innerText.includes(" + json(label).dump() +
                                  ")); if (!el) return false; el.click(); return true;");
        return r["value"] == true;
    }

    // Polls a script until it answers true.
    bool wait_for(const std::string& window, const std::string& script, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            json r = eval(window, script);
            if (r["ok"] == true && r["value"] == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Polls the library's session list, read as the pages read it, until `condition` (a script
    // expression over the list `r`) holds.
    bool wait_for_library(const std::string& condition, std::chrono::milliseconds limit = 20s) {
        return wait_for("main",
                        "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                        "cmd:'library_list', args:{}}); return " + condition + ";",
                        limit);
    }

    std::string text(const std::string& window = "main") {
        return eval(window, "return document.body.innerText;")["value"].get<std::string>();
    }

    const std::string& log() const { return log_; }

    // The X display the run is on ("":N"), once the harness has started it.
    std::string display() const {
        std::string d = read_file(home_ / "display");
        while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
        return d;
    }

    // The address of the run's private session bus.
    std::string bus_address() const {
        std::string a = read_file(bus_file_);
        while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
        return a;
    }

    // The environment the app was started with (for starting it again beside this run).
    const std::vector<std::string>& environment() const { return env_; }

    // Runs an X or D-Bus client (xdotool, xprop, gdbus, ...) on the run's display and session
    // bus; returns its exit code and output.
    std::pair<int, std::string> x_command(const std::string& program, const std::vector<std::string>& args) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("DISPLAY=") &&
                !std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS="))
                env.emplace_back(*e);
        env.push_back("DISPLAY=" + display());
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address());
        auto run = vl::fixture::run_program(program, args, {.environment = env});
        return {run.code, run.out};
    }

    // Keeps a picture of the whole display in the build folder's e2e-screenshots/ (kept by CI).
    // Waits for the main page to paint first.
    void screenshot(const std::string& name) {
        eval("main", "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
        std::this_thread::sleep_for(700ms);
        fs::path dir = build_dir / "e2e-screenshots";
        fs::create_directories(dir);
        x_command(build_dir / "fixtures/desktop/screenshot.sh", {(dir / (name + ".png")).string()});
    }

private:
    int connect_control() { return vl::test::connect_control(control_); }

    static inline int runs_ = 0;
    fs::path home_;
    std::shared_ptr<Desktop> desktop_;  // outlives the run's end in quit()
    fs::path program_;
    fs::path control_;
    struct stat socket_ {};  // the control socket last connected to
    bool socket_known_ = false;
    fs::path bus_file_;
    std::vector<std::string> env_;
    vl::fixture::CheckedChild child_;
    std::thread stderr_reader_;
    std::string log_;
    int fd_ = -1;
    int exit_code_ = -1;
    bool end_expected_ = false;  // the journey asked for an end other than a clean quit
    bool policy_reports_expected_ = false;
    std::vector<std::string> expected_helper_ends_;
};

// Polls a condition of the test's own (a file the app writes, a window's state) every 100 ms
// until it holds or `limit` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

// One window's state as the control channel reports it (visible, focused, x, y, ...).
inline json window_state(AppRun& app, const std::string& label) {
    return app.request({{"op", "windows"}})["value"][label];
}

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vl-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        auto server = vl::fixture::PulseServer::start();
        ASSERT_TRUE(server) << server.error();
        pulse_ = std::move(*server);
        ASSERT_TRUE(pulse_->add_null_sink({.name = "speakers", .description = "Test Speakers"}));
        ASSERT_TRUE(pulse_->set_default_sink("speakers"));
        // No usage reports leave a test.
        fs::create_directories(home_ / "config/com.olvenmark.stt");
        std::ofstream(home_ / "config/com.olvenmark.stt/no_analytics.txt") << "";
    }

    void TearDown() override {
        desktop_.reset();
        pulse_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    std::unique_ptr<AppRun> start(std::vector<std::string> args = {}, std::vector<std::string> extra_env = {}) {
        if (!first_start_) mark_onboarded();
        extra_env.push_back("PULSE_SERVER=" + pulse_->server());
        if (!desktop_) {
            auto desktop = Desktop::start(home_, harness_options_);
            if (!desktop) ADD_FAILURE() << desktop.error();
            else desktop_ = std::move(*desktop);
        }
        auto run = std::make_unique<AppRun>(home_, std::move(extra_env), std::move(args), harness_options_, wrapper_,
                                            desktop_, program_);
        EXPECT_TRUE(run->ready()) << run->log();
        return run;
    }

    fs::path settings_file() const { return home_ / "config/com.olvenmark.stt/settings.json"; }

    // A run starts as a user who has been through the first-run wizard, which would otherwise
    // cover the window: no journey has a catalogue model installed. Settings the journey wrote
    // itself are kept beside it; a file that is no JSON object stays as it is.
    void mark_onboarded() const {
        json settings = json::object();
        if (fs::exists(settings_file())) settings = json::parse(read_file(settings_file()), nullptr, false);
        if (!settings.is_object()) return;
        settings["onboarded"] = true;
        std::ofstream(settings_file()) << settings.dump(2);
    }

    fs::path home_;
    // The journey is about a first start: no settings file is written. With "-STT_MODEL" among
    // the run's variables the machine has no speech model either.
    bool first_start_ = false;
    std::unique_ptr<vl::fixture::PulseServer> pulse_;
    // The display and bus of the journey's runs, from its first start on.
    std::shared_ptr<Desktop> desktop_;
    std::vector<std::string> harness_options_;  // for the desktop's run-under-xvfb.sh, e.g. {"--wm"}
    std::vector<std::string> wrapper_;          // a command that starts the app, e.g. a tray host
    fs::path program_ = VELLORAN_APP;          // the app's executable, e.g. a copy with its own resources
};

}  // namespace e2e
