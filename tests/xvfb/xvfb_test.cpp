// The headless desktop harness: a GTK window opened on the private display shows up on its
// screenshot, with and without the compositing window manager, and the command's exit code
// comes back through the wrapper, with the crash line for a command that a signal ended.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <signal.h>

#include "common/process.h"
#include "tests/fixtures/process/checked_child.h"

namespace {

const std::string fixtures = VELLORAN_BINARY_DIR "/fixtures/desktop";

struct Outcome {
    int code;
    std::string out;
};

// `extra_env` ("NAME=value") is added to this process's environment.
Outcome run_under_xvfb(std::vector<std::string> args, const std::vector<std::string>& extra_env = {}) {
    vl::SpawnOptions options;
    options.stdout_mode = vl::StdioMode::pipe;
    if (!extra_env.empty()) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        options.environment = env;
    }
    auto child = vl::fixture::CheckedChild::spawn(fixtures + "/run-under-xvfb.sh", args, options);
    EXPECT_TRUE(child.has_value()) << child.error();
    if (!child) return {-1, ""};
    auto out = vl::read_to_end(child->stdout_fd().get());
    auto code = child->wait();
    return {code ? *code : -1, out ? *out : ""};
}

// Opens a red window at (100, 100), waits until it has drawn, then screenshots the display
// until the window's centre is red (the compositor may need a frame or two), and prints the
// pixels at its centre and at the display's corner.
const char* screenshot_script = R"sh(
set -eu
d=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$d"' EXIT
"$1/fixture_color_window" probe ff0000 100 100 200 150 >"$d/out" &
pid=$!
for _ in $(seq 1 400); do grep -q shown "$d/out" && break; sleep 0.05; done
for _ in $(seq 1 100); do
  "$1/screenshot.sh" "$d/shot.png"
  centre=$(/usr/bin/convert "$d/shot.png" -format '%[pixel:p{200,175}]' info:)
  [ "$centre" = "srgb(255,0,0)" ] && break
  sleep 0.05
done
corner=$(/usr/bin/convert "$d/shot.png" -format '%[pixel:p{5,5}]' info:)
echo "centre=$centre corner=$corner display=$DISPLAY"
)sh";

class Harness : public ::testing::TestWithParam<bool> {};

TEST_P(Harness, ScreenshotShowsGtkWindow) {
    std::vector<std::string> args;
    if (GetParam()) args.push_back("--wm");
    for (std::string a : {"--", "bash", "-c", screenshot_script, "sh", fixtures.c_str()}) args.push_back(a);
    Outcome run = run_under_xvfb(args);
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("centre=srgb(255,0,0) "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("corner=srgb(255,0,0) "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("display=:"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(WindowManager, Harness, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Xfwm4" : "Bare"; });

TEST(Harness, PassesTheExitCodeAndStopsTheServer) {
    Outcome run = run_under_xvfb({"bash", "-c", "echo $DISPLAY; echo $XVFB_PID; exit 7"});
    EXPECT_EQ(run.code, 7);
    ASSERT_EQ(run.out.rfind(":", 0), 0u) << run.out;
    // The server is gone once the wrapper has returned. (Its display number may already serve a
    // test running alongside, so the process is asked, not the display.)
    pid_t server = std::stoi(run.out.substr(run.out.find('\n') + 1));
    ASSERT_GT(server, 0) << run.out;
    EXPECT_EQ(kill(server, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A command that joins a running session gets its display, bus and runtime folder and its own
// exit code, and leaves the servers running; the session ends when its command does.
TEST(Harness, AJoinedCommandRunsInTheSessionAndLeavesItRunning) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vl-xvfb-join-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path session_file = dir / "session";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("XVFB_SESSION_FILE=" + session_file.string());
    vl::SpawnOptions options;
    options.stdin_mode = vl::StdioMode::pipe;
    options.environment = env;
    auto session = vl::ChildProcess::spawn(fixtures + "/run-under-xvfb.sh", {"--", "/bin/cat"}, options);
    ASSERT_TRUE(session) << session.error();
    for (int i = 0; i < 3000 && !fs::exists(session_file) && session->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(session_file));

    const std::string show = "echo $DISPLAY $XVFB_PID $DBUS_SESSION_BUS_ADDRESS $XDG_RUNTIME_DIR; "
                             "xprop -root >/dev/null && dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                             "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null && exit 7";
    Outcome first = run_under_xvfb({"--join", session_file.string(), "--", "bash", "-c", show});
    Outcome second = run_under_xvfb({"--join", session_file.string(), "--", "bash", "-c", show});
    EXPECT_EQ(first.code, 7) << first.out;
    EXPECT_EQ(second.out, first.out);
    ASSERT_EQ(first.out.rfind(":", 0), 0u) << first.out;
    pid_t server = std::stoi(first.out.substr(first.out.find(' ') + 1));
    EXPECT_EQ(kill(server, 0), 0) << "the joined command stopped the session's server";

    session->stdin_fd().reset();
    EXPECT_EQ(session->wait().value_or(-1), 0);
    EXPECT_EQ(kill(server, 0), -1);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Whether the process runs (a process that has ended but is not yet reaped does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

// A service that the private bus starts (xfwm4 has xfconfd started) and that outlives the
// session holds none of the caller's output open: the output ends with the command while the
// service still runs. A test runner waits for the end of a test's output, so a lingering
// service used to turn a passed test into a time-out.
TEST(Harness, AServiceOfThePrivateBusHoldsNoOutputOpen) {
    namespace fs = std::filesystem;
    const fs::path home = fs::temp_directory_path() / ("vl-xvfb-bus-" + std::to_string(getpid()));
    fs::create_directories(home / "dbus-1/services");
    const fs::path pid_file = home / "linger.pid";
    std::ofstream(home / "dbus-1/services/org.velloran.Linger.service")
        << "[D-BUS Service]\nName=org.velloran.Linger\n"
        << "Exec=/bin/sh -c 'echo $$ > " << pid_file.string() << "; exec sleep 30'\n";
    const std::string start =
        "dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.StartServiceByName string:org.velloran.Linger uint32:0 & "
        "for i in $(seq 1 400); do [ -s " + pid_file.string() + " ] && exit 0; sleep 0.05; done; exit 1";
    Outcome run = run_under_xvfb({"bash", "-c", start}, {"XDG_DATA_HOME=" + home.string()});
    EXPECT_EQ(run.code, 0) << "the service never started";
    pid_t service = 0;
    std::ifstream(pid_file) >> service;
    ASSERT_GT(service, 0);
    EXPECT_TRUE(running(service)) << "the output ended only once the service had";
    kill(service, SIGKILL);
    std::error_code ec;
    fs::remove_all(home, ec);
}

// The wrappers between a test and a program pass a signal that ended it on as 128 + the signal,
// with the crash line, except for the signals by which tests end programs on purpose.
TEST(Wrappers, PassASignalOnWithTheCrashLine) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vl-wrappers-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string harness = fixtures + "/run-under-xvfb.sh", reaper = fixtures + "/reaper.py";
    const std::string exit_file = (dir / "exit").string(), record = (dir / "tray").string();
    struct Case {
        const char* what;
        std::vector<std::string> command;
        int code;
        std::string line;  // empty: no crash line
    };
    std::vector<Case> cases = {
        {"run-under-xvfb.sh", {harness, "sh", "-c", "kill -SEGV $$"}, 139,
         "CRASH: sh ended by signal 11 (Segmentation fault)\n"},
        {"run-under-xvfb.sh, a command ended on purpose", {harness, "sh", "-c", "kill -TERM $$"}, 143, ""},
        {"reaper.py", {reaper, exit_file, "sh", "-c", "kill -ABRT $$"}, 134, "CRASH: sh ended by signal 6 (Aborted)\n"},
        {"reaper.py, a process left behind", {reaper, exit_file, "sh", "-c", "sh -c 'kill -SEGV $$' & exit 0"}, 0,
         "CRASH: sh ended by signal 11 (Segmentation fault)\n"},
        {"fake_tray_watcher.py", {harness, fixtures + "/fake_tray_watcher.py", record, "sh", "-c", "kill -BUS $$"}, 135,
         "CRASH: sh ended by signal 7 (Bus error)\n"},
    };
    if (fs::exists("/usr/bin/gnome-keyring-daemon"))
        cases.push_back({"with_secret_service.sh",
                         {VELLORAN_SOURCE_DIR "/tests/settings/with_secret_service.sh", "sh", "-c", "kill -SEGV $$"},
                         139, "CRASH: sh ended by signal 11 (Segmentation fault)\n"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto child = vl::fixture::CheckedChild::spawn(
            c.command[0], {c.command.begin() + 1, c.command.end()},
            {.stdin_mode = vl::StdioMode::null, .stdout_mode = vl::StdioMode::null, .stderr_mode = vl::StdioMode::pipe});
        ASSERT_TRUE(child) << child.error();
        child->expect_signal(vl::fixture::signal_of_status(c.code));  // the status passed on
        const std::string err = vl::read_to_end(child->stderr_fd().get()).value_or("");
        // Shown quoted: a crash line of its own in this test's output would be one of this test.
        const std::string shown = ::testing::PrintToString(err);
        EXPECT_EQ(child->wait().value_or(-1), c.code) << shown;
        if (c.line.empty()) {
            EXPECT_EQ(err.find("CRASH: "), std::string::npos) << shown;
        } else {
            EXPECT_NE(err.find(c.line), std::string::npos) << shown;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
