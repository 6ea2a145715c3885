// A private X display for one test process (Xvfb with a window manager, through the shared
// harness), GTK initialised on it, and helpers to run other X clients there.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/fixtures/process/checked_child.h"
#include "text_window_client.h"

namespace vl::test {

inline const std::string desktop_fixtures = VELLORAN_BINARY_DIR "/fixtures/desktop";

// Starts the harness with `cat` as its command: closing cat's input ends it, and the harness
// then stops Xvfb and the window manager itself.
class XSession {
public:
    XSession() {
        dir_ = std::filesystem::temp_directory_path() / ("vl-xs-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        auto display_file = dir_ / "display";
        vl::SpawnOptions options;
        options.stdin_mode = vl::StdioMode::pipe;
        options.stdout_mode = vl::StdioMode::null;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("XVFB_DISPLAY_FILE=" + display_file.string());
        options.environment = env;
        auto child =
            vl::fixture::CheckedChild::spawn(desktop_fixtures + "/run-under-xvfb.sh", {"--wm", "cat"}, options);
        if (!child) throw std::runtime_error(child.error());
        harness_ = std::move(*child);
        for (int i = 0; i < 600 && display_.empty(); ++i) {
            std::ifstream in(display_file);
            std::getline(in, display_);
            if (display_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (display_.empty()) throw std::runtime_error("no display");
        setenv("DISPLAY", display_.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GDK_BACKEND", "x11", 1);
        // The window manager must be up before windows open, or they never get the focus.
        run({"/bin/sh", "-c", "for i in $(seq 1 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && exit 0; sleep 0.05; done"});
        gtk_init(nullptr, nullptr);
    }
    ~XSession() {
        harness_.stdin_fd().reset();
        (void)harness_.wait();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Runs a program to its end; its exit code.
    static int run(const std::vector<std::string>& argv) {
        vl::SpawnOptions quiet;
        quiet.stdout_mode = vl::StdioMode::null;
        auto child = vl::fixture::CheckedChild::spawn(argv[0], {argv.begin() + 1, argv.end()}, quiet);
        if (!child) return -1;
        auto code = child->wait();
        return code ? *code : -1;
    }

    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    vl::fixture::CheckedChild harness_;
    std::string display_;
};

// Iterates GLib's default main loop on this thread until `done` holds or `limit` passes;
// whether `done` held.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `work` on another thread while this thread runs the main loop (as the application's
// main thread does, serving the clipboard and the X events meanwhile).
inline void run_beside_main_loop(const std::function<void()>& work) {
    struct Run {
        const std::function<void()>& work;
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::thread worker;
    } run{work};
    // The worker starts once the loop owns the context, so that it never runs GTK itself.
    g_idle_add(
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Run*>(data);
            r->worker = std::thread([r] {
                r->work();
                g_idle_add(
                    [](gpointer l) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(l));
                        return G_SOURCE_REMOVE;
                    },
                    r->loop);
            });
            return G_SOURCE_REMOVE;
        },
        &run);
    g_main_loop_run(run.loop);
    run.worker.join();
    g_main_loop_unref(run.loop);
}

// The text window fixture in its own process, focused, with the entry's text as it changes.
class TextWindow {
public:
    explicit TextWindow(const std::vector<std::string>& args = {})
        : process_(test::desktop_fixtures + "/fixture_text_window", args) {
        EXPECT_TRUE(spin_until([this] { return process_.focused(); })) << "the text window never got the focus";
    }
    std::string text() { return process_.text(); }
    // Waits (the main loop running) until the entry holds `expected`; the text it holds then.
    std::string wait_for(const std::string& expected) {
        spin_until([&] { return text() == expected; });
        return text();
    }

private:
    TextWindowProcess process_;
};

}  // namespace vl::test
