// The application as a user meets it: started for real under a private X display with a private
// sound server, the stand-in engine and a temporary home; driven through its pages (the test
// control channel runs scripts in them) and checked by what the pages show and what is stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio_fixtures.h"
#include "process.h"
#include "pulse_harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path build_dir = VELLORAN_BINARY_DIR;
const std::string harness = VELLORAN_BINARY_DIR "/fixtures/desktop/run-under-xvfb.sh";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of velloran_app on its own display.
class AppRun {
public:
    AppRun(const fs::path& home, std::vector<std::string> extra_env, std::vector<std::string> args = {})
        : home_(home) {
        control_ = home / ("control-" + std::to_string(++runs_));
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.starts_with("DISPLAY=") || entry.starts_with("HOME=") || entry.starts_with("XDG_") ||
                entry.starts_with("APPDATA=") || entry.starts_with("LOCALAPPDATA="))
                continue;
            env.push_back(entry);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("VELLORAN_TEST_CONTROL=" + control_.string());
        env.push_back("XVFB_DISPLAY_FILE=" + (home / "display").string());
        env.push_back("STT_DLL=" + (build_dir / "engine/libparakeet.so").string());
        env.push_back("STT_MODEL=" + (build_dir / "fixtures/engine/standard.gguf").string());
        env.push_back("OLVENMARK_API_BASE=http://127.0.0.1:9");
        for (auto& e : extra_env) env.push_back(e);
        vl::SpawnOptions options;
        options.environment = env;
        options.stdout_mode = vl::StdioMode::null;
        options.stderr_mode = vl::StdioMode::pipe;
        std::vector<std::string> harness_args = {"--", VELLORAN_APP};
        harness_args.insert(harness_args.end(), args.begin(), args.end());
        auto child = vl::ChildProcess::spawn(harness, harness_args, options);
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
        return wait_for("main", "return !!document.querySelector('.sidebar');", 60s);
    }

    int quit() {
        if (fd_ >= 0) {
            request({{"op", "quit"}, {"code", 0}});
            ::close(fd_);
            fd_ = -1;
        } else if (child_.running()) {
            ::kill(-child_.pid(), SIGTERM);
        }
        int code = child_.running() ? child_.wait().value_or(-1) : exit_code_;
        exit_code_ = code;
        if (stderr_reader_.joinable()) stderr_reader_.join();
        return code;
    }

    json request(const json& message) {
        std::string line = message.dump() + "\n";
        if (!vl::write_all(fd_, line)) return json();
        std::string reply;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') reply += c;
        return json::parse(reply, nullptr, false);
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

    std::string text(const std::string& window = "main") {
        return eval(window, "return document.body.innerText;")["value"].get<std::string>();
    }

    const std::string& log() const { return log_; }

private:
    int connect_control() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = control_.string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static inline int runs_ = 0;
    fs::path home_;
    fs::path control_;
    vl::ChildProcess child_;
    std::thread stderr_reader_;
    std::string log_;
    int fd_ = -1;
    int exit_code_ = -1;
};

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
        pulse_.reset();
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    std::unique_ptr<AppRun> start(std::vector<std::string> args = {}) {
        auto run = std::make_unique<AppRun>(home_, std::vector<std::string>{"PULSE_SERVER=" + pulse_->server()}, args);
        EXPECT_TRUE(run->ready()) << run->log();
        return run;
    }

    fs::path settings_file() const { return home_ / "config/com.olvenmark.stt/settings.json"; }

    fs::path home_;
    std::unique_ptr<vl::fixture::PulseServer> pulse_;
};

}  // namespace

TEST_F(Journey, FirstStartShowsTheMainWindowAndSavesSettings) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    json windows = app->request({{"op", "windows"}})["value"];
    EXPECT_EQ(windows["main"]["visible"], true);
    EXPECT_EQ(windows["overlay"]["visible"], false);
    EXPECT_EQ(windows["indicator"]["visible"], false);
    for (const char* label : {"Listen", "Dictate", "Files", "Library", "Captions", "Settings"})
        EXPECT_NE(app->text().find(label), std::string::npos) << label;
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"))
        << app->text();
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"lang", "en-US"}}}}), json({{"ok", nullptr}}));
    EXPECT_NE(read_file(settings_file()).find("\"lang\": \"en-US\""), std::string::npos);
    EXPECT_EQ(app->quit(), 0);
    EXPECT_EQ(app->log().find("Content Security Policy"), std::string::npos) << app->log();
}

TEST_F(Journey, LiveCaptionsAreShownAndStoredInTheLibrary) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';"));
    ASSERT_TRUE(pulse_->play("speakers", vl::fixture::audio_fixture("speech.wav")));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    // The last line is committed and the session ends in the library (4 s after the stop at the latest).
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    ASSERT_TRUE(app->wait_for("main",
                              "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}); return r.length === 1 && (r[0].words ?? 0) > 0;",
                              20s))
        << app->invoke("library_list").dump();
    json sessions = app->invoke("library_list")["ok"];
    json detail = app->invoke("library_get", {{"session", sessions[0]["id"]}})["ok"];
    ASSERT_FALSE(detail["lines"].empty()) << detail.dump();
    std::string first_line = detail["lines"][0]["text"];
    EXPECT_NE(app->text().find(first_line.substr(0, std::min<size_t>(first_line.size(), 12))), std::string::npos);
    std::string word = first_line.substr(0, first_line.find(' '));
    json found = app->invoke("library_search", {{"query", word}})["ok"];
    ASSERT_EQ(found.size(), 1u) << word;
}

TEST_F(Journey, FileDroppedOnTheWindowIsTranscribedAndExported) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    std::string mp3 = vl::fixture::audio_fixture("speech.mp3").string();
    app->request({{"op", "emit"}, {"event", "window:drag-drop"}, {"payload", {{"kind", "drop"}, {"paths", {mp3}}}}});
    // The drop shows the Files view with the job, which finishes and is stored in the library.
    ASSERT_TRUE(app->wait_for("main",
                              "const r = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_list', args:{}}); return r.length === 1;",
                              60s))
        << app->text();
    EXPECT_NE(app->text().find("speech.mp3"), std::string::npos);
    fs::path txt = home_ / "out.txt", docx = home_ / "out.docx";
    EXPECT_EQ(app->invoke("save_text_file", {{"path", txt.string()}, {"contents", "hello\n"}}), json({{"ok", nullptr}}));
    EXPECT_EQ(read_file(txt), "hello\n");
    EXPECT_EQ(app->invoke("save_docx", {{"path", docx.string()}, {"title", "T"}, {"paragraphs", {{{"text", "a"}, {"label", nullptr}}}}}),
              json({{"ok", nullptr}}));
    auto unzip = vl::ChildProcess::spawn("/usr/bin/unzip", {"-tq", docx.string()}, {.stdout_mode = vl::StdioMode::null});
    ASSERT_TRUE(unzip);
    EXPECT_EQ(unzip->wait(), 0);
}

TEST_F(Journey, HiddenStartThenRestartKeepsSettingsAndLibrary) {
    auto app = start({"--hidden"});
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app->request({{"op", "windows"}})["value"]["main"]["visible"], false);
    EXPECT_EQ(app->invoke("set_settings", {{"settings", {{"lang", "de-DE"}, {"subtitles", true}}}}), json({{"ok", nullptr}}));
    json session = app->invoke("library_start_session", {{"kind", "listen"}, {"source", nullptr}})["ok"];
    ASSERT_TRUE(session.is_number());
    EXPECT_TRUE(app->invoke("library_add_line", {{"session", session}, {"text", "kept across restarts"}})["ok"].is_number());
    EXPECT_EQ(app->invoke("library_end_session", {{"session", session}, {"durationMs", 1000}, {"words", 3}}),
              json({{"ok", true}}));
    EXPECT_EQ(app->quit(), 0);

    auto again = start();
    ASSERT_FALSE(HasFatalFailure());
    json windows = again->request({{"op", "windows"}})["value"];
    EXPECT_EQ(windows["main"]["visible"], true);
    EXPECT_EQ(windows["overlay"]["visible"], true);  // captions were on
    EXPECT_EQ(again->invoke("get_settings")["ok"]["lang"], "de-DE");
    EXPECT_EQ(again->invoke("library_search", {{"query", "restarts"}})["ok"].size(), 1u);
}

TEST_F(Journey, SoundServerGoneMidSessionEndsTheSessionWithANotice) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening';"));
    pulse_->kill_now();
    EXPECT_TRUE(app->wait_for("main", "return !!document.querySelector('.toast');", 20s)) << app->text();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';", 20s))
        << app->text();
    EXPECT_EQ(app->invoke("stop_listening"), json({{"error", "not listening"}}));
}
