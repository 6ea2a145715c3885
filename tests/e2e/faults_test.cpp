// Faults of the speech engine as the user meets them: the engine library breaks in the middle of
// a live session, the application tells the user, loads the engine again and listens again.
#include <algorithm>

#include "journey.h"

using namespace e2e;

namespace {

// Records, in the main page, every toast text it shows and every event it receives (stt:status
// with its state), so that short-lived states are seen however fast they pass.
const char* const record_page = R"(
  window.__toasts = [];
  window.__seen = [];
  const note = () => {
    const t = document.querySelector('.toast-text');
    if (t && window.__toasts.at(-1) !== t.innerText) window.__toasts.push(t.innerText);
  };
  new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
  const deliver = window.__velloranEvent;
  window.__velloranEvent = (e, p) => {
    window.__seen.push(e === 'stt:status' ? 'status:' + p.state : e);
    deliver(e, p);
  };
  return true;)";

class EngineFaults : public Journey {
protected:
    // Starts the app with one of the stand-in engine's model files, records what its main page
    // shows and receives, and starts listening to the system audio.
    std::unique_ptr<AppRun> listen_with(const std::string& model) {
        auto app = start({}, {"STT_MODEL=" + (build_dir / "fixtures/engine" / model).string()});
        if (HasFailure()) return app;
        EXPECT_TRUE(app->wait_for("main", ready));
        EXPECT_EQ(app->eval("main", record_page)["value"], true);
        EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
        return app;
    }
};

}  // namespace

TEST_F(EngineFaults, MidSessionFaultRestartsTheEngineAndTheNextSessionWorks) {
    // The model's third feed call throws out of the engine library, once in the process.
    auto app = listen_with("throw-feed-3-once.gguf");
    ASSERT_FALSE(HasFailure());
    const std::string notice =
        "The speech engine stopped unexpectedly and was restarted. Start listening again to continue.";
    EXPECT_TRUE(app->wait_for("main", "return window.__toasts.includes(" + json(notice).dump() + ");", 20s))
        << app->eval("main", "return window.__toasts;").dump() << app->log();
    ASSERT_TRUE(app->wait_for("main", ready, 20s)) << app->text();
    app->screenshot("engine-fault-restarted");
    // The crash stopped the session; the engine was loaded again before the worker was ready.
    EXPECT_EQ(app->invoke("stop_listening"), json({{"error", "not listening"}}));
    json seen = app->eval("main", "return window.__seen;")["value"];
    auto at = [&](const std::string& name, size_t from = 0) {
        auto it = std::find(seen.begin() + std::min(from, seen.size()), seen.end(), name);
        return size_t(it - seen.begin());
    };
    size_t crashed = at("stt:session-crashed");
    ASSERT_LT(crashed, seen.size()) << seen.dump();
    EXPECT_LT(at("status:loading", crashed), at("status:ready", crashed)) << seen.dump();
    EXPECT_LT(at("status:ready", crashed), seen.size()) << seen.dump();
    EXPECT_LT(at("session:stop", crashed), seen.size()) << seen.dump();

    // Listening again works: captions are shown and the session is stored with its words.
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", listening));
    ASSERT_TRUE(pulse_->play("speakers", vl::fixture::audio_fixture("speech.wav")));
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", ready));
    ASSERT_TRUE(app->wait_for_library("r.some(s => (s.words ?? 0) > 0)")) << app->invoke("library_list").dump();
    json sessions = app->invoke("library_list")["ok"];
    auto spoken = std::find_if(sessions.begin(), sessions.end(), [](const json& s) { return s.value("words", 0) > 0; });
    json lines = app->invoke("library_get", {{"session", (*spoken)["id"]}})["ok"]["lines"];
    ASSERT_FALSE(lines.empty());
    std::string first = lines[0]["text"];
    EXPECT_EQ(first.rfind("alpha", 0), 0u) << first;
    EXPECT_NE(app->text().find(first.substr(0, std::min<size_t>(first.size(), 12))), std::string::npos);

    EXPECT_EQ(app->quit(), 0);
    const std::string& log = app->log();
    const std::string line =
        "[stt] live session panicked: the model file asks to throw from feed call 3; reloading the engine\n";
    size_t panicked = log.find(line);
    EXPECT_NE(panicked, std::string::npos) << log;
    EXPECT_EQ(log.find("panicked", panicked + line.size()), std::string::npos) << "the engine faulted only once: " << log;
}

TEST_F(EngineFaults, MidSessionErrorIsShownAndEndsTheSession) {
    // The model's third feed call answers with an error (no fault): the engine stays loaded.
    auto app = listen_with("fail-feed-3.gguf");
    ASSERT_FALSE(HasFailure());
    // The engine's own words are shown, then the capture, let go by the worker, ends the session
    // without a word of its own: the worker still runs.
    EXPECT_TRUE(app->wait_for("main", "return window.__toasts.includes('the model file asks to fail feed call 3');",
                              20s))
        << app->eval("main", "return window.__toasts;").dump();
    EXPECT_TRUE(app->wait_for("main", "return window.__seen.includes('session:stop');", 20s))
        << app->eval("main", "return window.__seen;").dump();
    ASSERT_TRUE(app->wait_for("main", ready, 20s)) << app->text();
    app->screenshot("engine-error-ended");
    EXPECT_EQ(app->invoke("stop_listening"), json({{"error", "not listening"}}));
    json seen = app->eval("main", "return window.__seen;")["value"];
    auto error = std::find(seen.begin(), seen.end(), "status:error");
    ASSERT_NE(error, seen.end()) << seen.dump();
    EXPECT_EQ(std::find(error, seen.end(), "status:loading"), seen.end()) << "no reload: " << seen.dump();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "stt:session-crashed"), seen.end()) << seen.dump();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "stt:notice"), 1) << seen.dump();
    EXPECT_EQ(app->eval("main", "return window.__toasts.includes('Speech worker stopped.');")["value"], false);

    EXPECT_EQ(app->quit(), 0);
    EXPECT_EQ(app->log().find("panicked"), std::string::npos) << app->log();
}

// A segmentation fault on a thread that the application did not start (as a sound library's
// thread) leaves the crash report, also when it comes while the application quits.
TEST_F(Journey, AFaultOnALibraryThreadLeavesTheCrashReport) {
    fs::remove(home_ / "config/com.olvenmark.stt/no_analytics.txt");
    const fs::path crash_file = home_ / "config/com.olvenmark.stt/crash-pending.json";
    for (bool during_quit : {false, true}) {
        SCOPED_TRACE(during_quit ? "during the quit" : "while running");
        fs::remove(crash_file);
        auto app = start();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(app->wait_for("main", ready));
        // The quit pauses 400 ms for the usage reports: a fault 100 ms after the request comes
        // while the process is on its way out. (The answer may not come: the process ends.)
        app->expect_crash(SIGSEGV);
        app->request({{"op", "fault"}, {"after_ms", during_quit ? 100 : 0}});
        EXPECT_NE(during_quit ? app->quit() : app->wait_for_exit(60s).value_or(0), 0) << app->log();
        ASSERT_TRUE(fs::exists(crash_file)) << app->log();
        const json report = json::parse(read_file(crash_file));
        EXPECT_EQ(report["message"], "fatal signal SIGSEGV");
        EXPECT_EQ(report["thread"], "unnamed");  // not a thread of the project's own
    }
}

// A copy of the application whose resources lack the engine library, as after a cleaned build
// tree or a moved clone: the window says so in the footer, the Listen view and the technical
// details, offers no model download, and Listen loads the engine once the file is back.
TEST_F(Journey, AMissingEngineLibraryIsToldAndListenLoadsItOnceItIsBack) {
    const fs::path folder = home_ / "app";
    const fs::path built = fs::path(VELLORAN_APP);
    fs::create_directories(folder / "resources");
    std::error_code linked;
    fs::create_hard_link(built, folder / built.filename(), linked);
    if (linked) fs::copy_file(built, folder / built.filename());
    fs::copy_file(built.parent_path() / "resources/speech-model.gguf", folder / "resources/speech-model.gguf");
    const fs::path library = folder / "resources/libparakeet.so";
    program_ = folder / built.filename();

    auto app = start({}, {"-STT_DLL", "-STT_MODEL"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(app->eval("main", record_page)["value"], true);
    const std::string line = "The speech engine (libparakeet.so) could not be loaded";
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.status-line.error')?.innerText === " +
                                          json(line).dump() + ";"))
        << app->text();
    // The loader's own words are behind the line and in the view's details.
    const std::string loader = "failed to load " + library.string() + ": ";
    EXPECT_EQ(app->eval("main", "return document.querySelector('.status-line').title;")["value"].get<std::string>().rfind(loader, 0), 0u);
    const std::string hint = "Put the file back at " + library.string() + ", then press Listen.";
    std::string shown = app->text();
    EXPECT_NE(shown.find("Velloran cannot listen: its speech engine, libparakeet.so, could not be loaded.\n\n" + hint),
              std::string::npos) << shown;
    EXPECT_EQ(shown.find("downloads its speech model"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("To Download The Speech Model"), std::string::npos) << shown;
    ASSERT_TRUE(app->click(".engine-failure summary", "Details"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.engine-failure .detail')?.innerText.startsWith(" +
                                          json(loader).dump() + ") && document.querySelector('.engine-failure .detail')"
                                          ".getBoundingClientRect().height > 0;"));
    app->screenshot("missing-engine-listen");

    auto technical_details = [&] {
        EXPECT_TRUE(app->click(".nav-item", "Settings"));
        EXPECT_TRUE(app->eval("main", "const d = document.querySelector('details.technical'); if (!d) return false; "
                                      "d.open = true; return true;")["value"] == true);
        std::string text = app->eval("main", "return document.querySelector('details.technical p').innerText;")["value"];
        EXPECT_TRUE(app->click(".nav-item", "Listen"));
        return text;
    };
    std::string details = technical_details();
    EXPECT_EQ(details.rfind("Engine not loaded: its library could not be loaded: " + loader, 0), 0u) << details;
    EXPECT_NE(details.find("\nEngine library: " + library.string() + "\n"), std::string::npos) << details;

    // Listen while the file is still missing says so again; the worker tried to load it anew.
    ASSERT_TRUE(app->click(".main-button", "Listen"));
    EXPECT_TRUE(app->wait_for("main", "return window.__toasts.includes(" + json(line + ". " + hint).dump() + ");"))
        << app->eval("main", "return window.__toasts;").dump();
    EXPECT_TRUE(app->wait_for("main", "return window.__seen.includes('status:loading');"))
        << app->eval("main", "return window.__seen;").dump();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.status-line.error')?.innerText === " +
                                          json(line).dump() + ";"));

    // Put back, the next Listen loads it and listens, without a restart.
    fs::copy_file(built.parent_path() / "resources/libparakeet.so", library);
    ASSERT_TRUE(app->click(".main-button", "Listen"));
    ASSERT_TRUE(app->wait_for("main", listening)) << app->text() << app->log();
    EXPECT_EQ(app->eval("main", "return !!document.querySelector('.engine-failure') || !!document.querySelector('.toast');")["value"], false);
    ASSERT_TRUE(pulse_->play("speakers", vl::fixture::audio_fixture("speech.wav")));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelectorAll('.transcript .line').length > 0;")) << app->text();
    app->screenshot("missing-engine-back");
    ASSERT_TRUE(app->click(".main-button", "Stop"));
    ASSERT_TRUE(app->wait_for("main", ready)) << app->text();
    EXPECT_EQ(technical_details(), "Loaded engine: " + library.string() + "\nLoaded model: " +
                                       (folder / "resources/speech-model.gguf").string());
    EXPECT_EQ(app->quit(), 0);
}
