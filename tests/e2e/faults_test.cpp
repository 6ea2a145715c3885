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
