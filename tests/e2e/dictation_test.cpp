// Dictation as a user does it: another program's text entry has the focus, the user holds the
// global hotkey while speaking into the microphone, and on release the recognised text is typed
// into that entry and kept in the library.
#include <mutex>
#include <sstream>

#include "journey.h"

using namespace e2e;

namespace {

// The text-entry fixture as a program of its own on the run's display; its entry text is read
// back from what it prints.
class TextWindow {
public:
    TextWindow(const AppRun& app) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
        env.push_back("DISPLAY=" + app.display());
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("GDK_BACKEND=x11");
        vl::SpawnOptions options;
        options.environment = env;
        options.stdout_mode = vl::StdioMode::pipe;
        auto child = vl::ChildProcess::spawn((build_dir / "fixtures/desktop/fixture_text_window").string(), {}, options);
        if (!child) throw std::runtime_error(child.error());
        child_ = std::move(*child);
        reader_ = std::thread([this] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = ::read(child_.stdout_fd().get(), buffer, sizeof buffer)) > 0;) {
                pending.append(buffer, size_t(n));
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                    std::string line = pending.substr(0, nl);
                    std::lock_guard lock(mutex_);
                    if (line == "focused") focused_ = true;
                    else if (line.starts_with("text:")) text_ = line.substr(5);
                }
            }
        });
    }
    ~TextWindow() {
        child_.kill();
        (void)child_.wait();
        reader_.join();
    }

    pid_t pid() const { return child_.pid(); }
    bool focused() {
        std::lock_guard lock(mutex_);
        return focused_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

private:
    vl::ChildProcess child_;
    std::thread reader_;
    std::mutex mutex_;
    bool focused_ = false;
    std::string text_;
};

std::string trimmed(std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

bool indicator_visible(AppRun& app) {
    return app.request({{"op", "windows"}})["value"]["indicator"]["visible"] == true;
}

class DictationJourney : public Journey {
protected:
    void SetUp() override {
        Journey::SetUp();
        if (HasFatalFailure()) return;
        // The microphone hears what is played into "feed"; a window manager gives the focus.
        ASSERT_TRUE(pulse_->add_null_sink({.name = "feed", .description = "Test Feed"}));
        ASSERT_TRUE(pulse_->add_virtual_mic("mic", "Test Mic", "feed"));
        harness_options_ = {"--wm"};
    }
};

}  // namespace

TEST_F(DictationJourney, HeldHotkeyTypesTheSpeechIntoTheFocusedWindowAndKeepsIt) {
    auto app = start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    // Push-to-talk with the default hotkey (no hotkey settings), from the microphone the user
    // picks in the Listen view.
    const std::string picker = "document.querySelector('select[title=\"Microphone or system audio\"]')";
    ASSERT_TRUE(app->wait_for("main", "return [..." + picker + ".options].some(o => o.value === 'Test Mic');"))
        << app->text();
    app->eval("main", "const s = " + picker + "; s.value = 'Test Mic'; s.dispatchEvent(new Event('change', {bubbles: true})); "
                      "return true;");
    ASSERT_TRUE(app->wait_for("main", "const s = await window.webkit.messageHandlers.velloran.postMessage("
                                      "{kind:'invoke', cmd:'get_settings', args:{}}); return s.device === 'Test Mic';"));

    TextWindow entry(*app);
    auto [found, windows] = app->x_command("/usr/bin/timeout", {"20", "xdotool", "search", "--sync", "--onlyvisible",
                                                                "--pid", std::to_string(entry.pid())});
    ASSERT_EQ(found, 0) << windows;
    std::string window = windows.substr(0, windows.find('\n'));
    EXPECT_EQ(app->x_command("/usr/bin/timeout", {"20", "xdotool", "windowactivate", "--sync", window}).first, 0);
    ASSERT_TRUE(entry.wait_until([&] { return entry.focused(); })) << "the text window never got the focus";

    // The texts the page receives, to know that speech was recognised while the keys were held.
    app->eval("main", "const deliver = window.__velloranEvent; window.__texts = [];"
                      "window.__velloranEvent = (e, p) => { if (e === 'stt:text') window.__texts.push(p.text); "
                      "deliver(e, p); }; return true;");
    ASSERT_EQ(app->x_command("/usr/bin/xdotool", {"keydown", "ctrl+shift+space"}).first, 0);
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Listening' && "
                                      "document.body.innerText.includes('dictating');"))
        << app->log();
    EXPECT_TRUE(indicator_visible(*app));
    ASSERT_TRUE(pulse_->play("feed", vl::fixture::audio_fixture("speech.wav")));
    ASSERT_TRUE(app->wait_for("main", "return window.__texts.join('').trim().length > 0;")) << app->log();
    EXPECT_EQ(entry.text(), "") << "nothing may be typed while the hotkey's modifiers are held";
    EXPECT_TRUE(indicator_visible(*app));
    ASSERT_EQ(app->x_command("/usr/bin/xdotool", {"keyup", "ctrl+shift+space"}).first, 0);

    // The release ends the dictation; the page stores it as one line.
    ASSERT_TRUE(app->wait_for_library("r.length === 1 && (r[0].words ?? 0) > 0", 30s))
        << app->invoke("library_list").dump() << app->log();
    json session = app->invoke("library_list")["ok"][0];
    EXPECT_EQ(session["kind"], "dictation");
    json lines = app->invoke("library_get", {{"session", session["id"]}})["ok"]["lines"];
    ASSERT_EQ(lines.size(), 1u) << lines.dump();
    std::string line = lines[0]["text"];

    // The stand-in engine names the bursts of the speech with its word list in turn: every
    // word arrived once, in order, and all of them were typed.
    const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo"};
    std::istringstream said(line);
    size_t count = 0;
    for (std::string word; said >> word; ++count) EXPECT_EQ(word, words[count % words.size()]) << line;
    EXPECT_GE(count, 3u) << line;
    EXPECT_TRUE(entry.wait_until([&] { return trimmed(entry.text()) == line; }))
        << "typed: \"" << entry.text() << "\", stored: \"" << line << "\"";

    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line').innerText === 'Ready';"));
    EXPECT_FALSE(indicator_visible(*app));
    app->screenshot("dictation-typed");
    EXPECT_EQ(app->quit(), 0);
    EXPECT_EQ(app->log().find("[inject]"), std::string::npos) << app->log();
}
