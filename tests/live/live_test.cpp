#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "audio/audio.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "input/dictation.h"
#include "shell/live.h"
#include "speak/speak.h"
#include "tests/app/fake_shell.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/pulse_harness.h"
#include "tests/fixtures/speak/voice_packs.h"
#include "tests/library/scratch_dir.h"

using namespace std::chrono_literals;

namespace {

const std::filesystem::path build_dir = VELLORAN_BINARY_DIR;

// What set-up gives the inference worker: the dictation area's sink.
vl::WorkerServices worker_services() {
    vl::WorkerServices services;
    services.start_dictation = [](vl::EventTarget& events, const vl::DictationOptions& options) {
        return vl::start_dictation_sink(events, options);
    };
    return services;
}

// A private sound server with a speaker and a microphone that hears it, the stand-in engine
// loaded by a real inference worker, and the application state around them.
struct LiveRig {
    std::unique_ptr<vl::fixture::PulseServer> pulse;
    vl::testing::FakeShell shell;
    vl::App app;
    std::thread worker;
    // The stops of crashed sessions, which run detached: the rig waits for them before the state
    // and the shell go. They are the threads started while "stt:session-crashed" is delivered.
    struct CrashStops {
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
    };
    std::shared_ptr<CrashStops> crash_stops = std::make_shared<CrashStops>();
    static inline thread_local bool delivering_crash = false;
    vl::ThreadFactory previous_factory;

    LiveRig() {
        previous_factory = vl::replace_thread_factory([stops = crash_stops](std::function<void()> body) {
            const bool counted = delivering_crash;
            if (counted) {
                std::lock_guard lock(stops->mutex);
                ++stops->running;
            }
            auto run = [stops, counted, body = std::move(body)]() mutable {
                std::exchange(body, nullptr)();  // what it holds goes before the count does
                if (!counted) return;
                std::lock_guard lock(stops->mutex);
                --stops->running;
                stops->ended.notify_all();
            };
            try {
                return vl::Result<std::thread>(std::thread(std::move(run)));
            } catch (const std::system_error& e) {
                std::lock_guard lock(stops->mutex);
                if (counted) --stops->running;
                return vl::Result<std::thread>(vl::fail(vl::thread_refusal_text(e.code().message())));
            }
        });
        auto server = vl::fixture::PulseServer::start();
        if (!server) throw std::runtime_error(server.error());
        pulse = std::move(*server);
        pulse->use_in_this_process();
        // What the user hears goes to "speakers"; the microphone hears a separate "feed".
        check(pulse->add_null_sink({.name = "speakers", .description = "Test Speakers"}));
        check(pulse->add_null_sink({.name = "feed", .description = "Test Feed"}));
        check(pulse->add_virtual_mic("mic", "Test Mic", "feed"));
        check(pulse->set_default_sink("speakers"));
        check(pulse->set_default_source("mic"));

        app.shell = &shell;
        app.events = &shell;
        auto state = std::make_unique<vl::AppState>();
        auto [tx, rx] = vl::make_channel<vl::WorkerRequest>();
        state->worker = std::move(tx);
        state->engine_paths = {(build_dir / "engine/libparakeet.so").string(),
                               (build_dir / "fixtures/engine/standard.gguf").string()};
        worker = std::thread(vl::inference_worker_loop, std::ref(shell), state->engine_paths.dll,
                             state->engine_paths.model, std::nullopt, std::move(rx), state->status,
                             state->live_allowed, worker_services());
        app.state_owner = std::move(state);
        app.state.store(app.state_owner.get());
        // The fake shell calls listeners in the order they were registered, on the emitting thread.
        shell.listen("stt:session-crashed", [](const std::string&) { delivering_crash = true; });
        vl::listen_for_session_crashes(app);
        shell.listen("stt:session-crashed", [](const std::string&) { delivering_crash = false; });
        EXPECT_TRUE(wait_for_status("ready"));
    }

    ~LiveRig() {
        vl::stop_live_session(app);
        app.state.load()->worker.reset();
        if (worker.joinable()) worker.join();
        {
            std::unique_lock lock(crash_stops->mutex);
            crash_stops->ended.wait(lock, [&] { return crash_stops->running == 0; });
        }
        vl::replace_thread_factory(std::move(previous_factory));
        app.state.store(nullptr);
        app.state_owner.reset();
    }

    static void check(vl::Result<> r) {
        if (!r) throw std::runtime_error(r.error());
    }

    vl::AppState& state() { return *app.state.load(); }

    bool wait_for_status(std::string_view want, std::chrono::milliseconds limit = 20s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (state().status->get().state == want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Waits for an "stt:status" event with this state among the events after the first `skip`.
    bool wait_for_status_event(std::string_view want, size_t skip, std::chrono::milliseconds limit = 20s) {
        const std::string state_member = "\"state\":\"" + std::string(want) + "\"";
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto events = shell.events();
            for (size_t i = skip; i < events.size(); ++i)
                if (events[i].name == "stt:status" && events[i].payload.find(state_member) != std::string::npos)
                    return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    size_t count(std::string_view event) {
        size_t n = 0;
        for (auto& e : shell.events())
            if (e.name == event) ++n;
        return n;
    }
};

}  // namespace

TEST(LiveSession, CaptionsArriveAndStopReturnsToReady) {
    LiveRig rig;
    vl::Settings settings;
    settings.muteWhileListening = true;
    rig.state().settings = settings;

    ASSERT_TRUE(vl::start_live_session(rig.app, std::string("Test Mic"), std::nullopt, vl::ListenMode{}));
    EXPECT_TRUE(rig.wait_for_status("listening"));
    EXPECT_EQ(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}).error(), "already listening");
    EXPECT_TRUE(rig.pulse->sink_muted("speakers").value());
    auto events = rig.shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(std::find_if(events.begin(), events.end(), [](auto& e) {
                  return e.name == "session:start" && e.payload.find("\"kind\":\"listen\"") != std::string::npos &&
                         e.payload.find("\"device\":\"Test Mic\"") != std::string::npos;
              }), events.end());

    ASSERT_TRUE(rig.pulse->play("feed", vl::fixture::audio_fixture("speech.wav")));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(vl::stop_live_session(rig.app));
    EXPECT_TRUE(rig.wait_for_status("ready"));
    EXPECT_GT(rig.count("stt:text"), 0u);
    EXPECT_EQ(rig.shell.event_names().back() == "session:stop" || rig.count("session:stop") == 1, true);
    EXPECT_FALSE(rig.pulse->sink_muted("speakers").value());
    EXPECT_FALSE(vl::stop_live_session(rig.app));
}

TEST(LiveSession, RefusalsInTheirOrder) {
    LiveRig rig;
    rig.state().live_allowed->store(false);
    EXPECT_EQ(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}).error(),
              vl::too_slow_text);
    rig.state().live_allowed->store(true);

    EXPECT_EQ(vl::start_live_session(rig.app, std::string("No Such Mic"), std::nullopt, vl::ListenMode{}).error()
                  .empty(),
              false);
    EXPECT_TRUE(rig.wait_for_status("ready"));

    // A worker that is not idle.
    vl::set_worker_status(rig.shell, *rig.state().status, "transcribing");
    EXPECT_EQ(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}).error(),
              vl::worker_busy_text);
    vl::set_worker_status(rig.shell, *rig.state().status, "ready");

    // A worker thread that has ended.
    auto [tx, rx] = vl::make_channel<vl::WorkerRequest>();
    rx.close();
    vl::Sender<vl::WorkerRequest> live_worker = std::move(rig.state().worker);
    rig.state().worker = std::move(tx);
    EXPECT_EQ(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}).error(),
              "inference worker is not running");
    rig.state().worker = std::move(live_worker);
}

// A sound server that hangs: its socket takes connections and nothing ever reads them. To its
// clients it is a stopped daemon, and it cannot be woken: the kernel continues a stopped process
// whose process group is orphaned (as when whoever started the test runner goes away), which
// answers a start that was meant to wait.
struct SilentServer {
    ScratchDir dir{"live-silent"};
    vl::UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};

    SilentServer() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir.path() / "native").string();
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket.get(), 16) != 0)
            throw std::runtime_error("silent server: " + vl::os_error_text(errno));
    }
    std::string address() const { return "unix:" + (dir.path() / "native").string(); }
};

// The start's own time-out is all the user is told: the capture it gave up on, stopped while it
// still waits for the server, reports no failure of its own (which would also end whichever
// session is running when it comes), even when the server stays silent past its wait.
TEST(LiveSession, DeviceThatNeverStartsTimesOutAndTheNextStartWorks) {
    LiveRig rig;
    SilentServer silent;
    ::setenv("PULSE_SERVER", silent.address().c_str(), 1);
    auto started = vl::start_live_session(rig.app, std::string("Test Mic"), std::nullopt, vl::ListenMode{});
    ASSERT_FALSE(started) << "the device started on a server that never answers";
    EXPECT_EQ(started.error(), "audio device did not start within 5s");
    // The late capture was told to stop, so the worker leaves "listening" by itself.
    EXPECT_TRUE(rig.wait_for_status("ready", 30s));
    rig.pulse->use_in_this_process();
    ASSERT_TRUE(vl::start_live_session(rig.app, std::string("Test Mic"), std::nullopt, vl::ListenMode{}));
    EXPECT_EQ(rig.count("stt:notice"), 0u);
    EXPECT_EQ(rig.count("stt:session-crashed"), 0u);
    EXPECT_TRUE(vl::stop_live_session(rig.app));
}

// A stop that lands inside a start, as a push-to-talk release right after the press does: after
// that one stop nothing of the session is left (no session, no muted output, no listening
// state: "session:stop" comes last), and the next session mutes again.
TEST(LiveSession, StartStopRacesLeaveNothingStuck) {
    LiveRig rig;
    vl::Settings settings;
    settings.muteWhileListening = true;
    rig.state().settings = settings;
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(rig.wait_for_status("ready"));
        rig.shell.clear();
        std::atomic<bool> done = false;
        std::thread starter([&] {
            (void)vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{});
            done = true;
        });
        // The stop comes once the start is under way, after a random part of it.
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (rig.state().live_session_id == 0 && !done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
        (void)vl::stop_live_session(rig.app);
        starter.join();
        {
            std::lock_guard lock(rig.state().live_mutex);
            EXPECT_FALSE(rig.state().live.has_value());
        }
        EXPECT_FALSE(rig.pulse->sink_muted("speakers").value());
        auto names = rig.shell.event_names();
        auto last = std::find_if(names.rbegin(), names.rend(),
                                 [](auto& n) { return n == "session:start" || n == "session:stop"; });
        ASSERT_NE(last, names.rend());
        EXPECT_EQ(*last, "session:stop");
    }
    ASSERT_TRUE(rig.wait_for_status("ready"));
    ASSERT_TRUE(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}));
    EXPECT_TRUE(rig.pulse->sink_muted("speakers").value()) << "the next session mutes again";
    EXPECT_TRUE(vl::stop_live_session(rig.app));
    EXPECT_FALSE(rig.pulse->sink_muted("speakers").value());
}

// The user switches to another output during the session: the stop, and the release of the
// state at exit, put back the output that was muted, and leave the new one alone.
TEST(LiveSession, TheOutputThatWasMutedIsTheOneRestored) {
    LiveRig rig;
    LiveRig::check(rig.pulse->add_null_sink({.name = "headphones", .description = "Test Headphones"}));
    vl::Settings settings;
    settings.muteWhileListening = true;
    rig.state().settings = settings;
    for (bool at_exit : {false, true}) {
        SCOPED_TRACE(at_exit ? "release at exit" : "stop");
        LiveRig::check(rig.pulse->set_default_sink("speakers"));
        ASSERT_TRUE(rig.wait_for_status("ready"));
        ASSERT_TRUE(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}));
        EXPECT_TRUE(rig.pulse->sink_muted("speakers").value());
        LiveRig::check(rig.pulse->set_default_sink("headphones"));
        if (at_exit) rig.state().release();
        else EXPECT_TRUE(vl::stop_live_session(rig.app));
        EXPECT_FALSE(rig.pulse->sink_muted("speakers").value());
        EXPECT_FALSE(rig.pulse->sink_muted("headphones").value());
    }
    EXPECT_EQ(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}).error(),
              "the application is closing");
}

// A crash reported for one session whose stop runs only after the user has stopped it and
// started another: the new session keeps running, muted.
TEST(LiveSession, ALateCrashStopEndsOnlyItsOwnSession) {
    LiveRig rig;
    vl::Settings settings;
    settings.muteWhileListening = true;
    rig.state().settings = settings;
    ASSERT_TRUE(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}));
    const uint64_t crashed = vl::crashed_session_id(rig.app);
    EXPECT_NE(crashed, 0u);
    EXPECT_TRUE(vl::stop_live_session(rig.app));
    ASSERT_TRUE(rig.wait_for_status("ready"));
    ASSERT_TRUE(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}));
    rig.shell.clear();

    EXPECT_FALSE(vl::stop_crashed_session(rig.app, crashed));
    EXPECT_TRUE(rig.state().live.has_value());
    EXPECT_TRUE(rig.pulse->sink_muted("speakers").value());
    EXPECT_EQ(rig.count("session:stop"), 0u) << "no \"session:stop\" for the running session";
    EXPECT_TRUE(vl::stop_crashed_session(rig.app, vl::crashed_session_id(rig.app)));
    EXPECT_FALSE(rig.state().live.has_value());
}

// A dictation that cannot type here (no X display) fails to set up in the worker: the worker's
// own notice is the only one (no "Speech worker stopped.", no crash: the worker still runs),
// the session ends, and a caption session after it starts.
TEST(LiveSession, ADictationThatCannotStartDoesNotLockOutTheNextSession) {
    LiveRig rig;
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    auto dictation = vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::DictationOptions{});
    if (dictation) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            {
                std::lock_guard lock(rig.state().live_mutex);
                if (!rig.state().live && rig.count("session:stop") > 0) break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the failed dictation was never stopped";
            std::this_thread::sleep_for(10ms);
        }
    }
    if (display) setenv("DISPLAY", saved.c_str(), 1);
    auto notices = rig.shell.events();
    EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                           [](auto& e) { return e.name == "stt:notice" && e.payload.find("display") != std::string::npos; }),
              notices.end());
    EXPECT_EQ(rig.count("stt:notice"), 1u);
    EXPECT_EQ(rig.count("stt:session-crashed"), 0u);
    EXPECT_EQ(rig.shell.event_names().back(), "session:stop");
    auto captions = vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{});
    ASSERT_TRUE(captions) << captions.error();
    EXPECT_TRUE(rig.wait_for_status("listening"));
    EXPECT_TRUE(vl::stop_live_session(rig.app));
}

// The capture thread cannot be created: the start says so, the worker's session ends, and the
// next start works.
TEST(LiveSession, ARefusedCaptureThreadFailsTheStartOnly) {
    LiveRig rig;
    const size_t events_before = rig.shell.events().size();
    auto previous = vl::replace_thread_factory(
        [](std::function<void()>) -> vl::Result<std::thread> { return vl::fail(vl::thread_refusal_text("no threads")); });
    auto started = vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{});
    vl::replace_thread_factory(previous);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "unable to create a thread: no threads");
    EXPECT_FALSE(rig.state().live.has_value());
    // The worker took the session whose audio never came and ended it: it says "ready" again, as
    // the page that enables the start hears it.
    EXPECT_TRUE(rig.wait_for_status_event("ready", events_before));
    ASSERT_TRUE(vl::start_live_session(rig.app, std::nullopt, std::nullopt, vl::ListenMode{}));
    EXPECT_TRUE(vl::stop_live_session(rig.app));
}

TEST(LiveSession, SpokenTranslationIsPreparedForALanguageOfEitherVoice) {
    ScratchDir scratch("live-speak");
    for (const char* name : {"STT_TTS_ROOT", "STT_SPEAK_DUMP"}) unsetenv(name);
    setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
    const auto packs = scratch.path() / "local" / "com.olvenmark.stt" / "llm" / "tts";
    vl::fixture::make_hq_pack(packs / "hq", {"voice_M1.json"});
    vl::fixture::make_fake_basic_pack(packs / "basic");

    LiveRig rig;
    struct Case {
        const char* lang;
        std::optional<std::string> device;
        std::string line;  // what the start says about spoken translation; empty: nothing
    };
    const std::vector<Case> cases = {
        {"xx", "Test Mic", ""},
        {"SV", "Test Mic", ""},
        {"sv", "Test Mic", "[speak] prepared (microphone gate on)\n"},  // the higher-quality voice only
        {"bn", "Test Mic", "[speak] prepared (microphone gate on)\n"},  // the basic voice only
        // Capturing another output than the one speaking: the microphone stays live.
        {"bn", "sys:Test Feed", "[speak] prepared (microphone gate off)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lang) + " " + *c.device);
        vl::Settings settings;
        settings.speakTranslation = true;
        settings.translateLang = c.lang;
        rig.state().settings = settings;
        vl::SpeakPlayback& playback = *rig.state().speak_playback;
        playback.gate_on = c.line.empty();  // left over from before; the start sets it anew
        playback.gate->deadline = vl::gate_clock_ms() + 60000;

        ::testing::internal::CaptureStderr();
        auto started = vl::start_live_session(rig.app, c.device, std::nullopt, vl::ListenMode{});
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(started) << started.error();
        if (c.line.empty()) {
            EXPECT_EQ(err.find("[speak] "), std::string::npos) << err;
            EXPECT_FALSE(playback.gate_on.load());
            EXPECT_EQ(playback.gate->deadline.load(), 0u);
            std::lock_guard lock(rig.state().speak_worker->mutex);
            EXPECT_FALSE(rig.state().speak_worker->sender) << "no worker started";
        } else {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
            EXPECT_EQ(playback.gate_on.load(), c.line.find("gate on") != std::string::npos);
        }
        playback.gate->deadline = vl::gate_clock_ms() + 60000;
        const uint64_t generation = playback.generation.load();
        EXPECT_TRUE(vl::stop_live_session(rig.app));
        // The stop stops the speech and opens the microphone.
        EXPECT_EQ(playback.generation.load(), generation + 1);
        EXPECT_EQ(playback.gate->deadline.load(), 0u);
        ASSERT_TRUE(rig.wait_for_status("ready"));
    }
}

TEST(LiveSession, SpeechOnTheFallbackOutputStaysOutOfTheCaptions) {
    ScratchDir scratch("live-speak-fallback");
    for (const char* name : {"STT_TTS_ROOT", "STT_SPEAK_DUMP"}) unsetenv(name);
    setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
    vl::fixture::make_basic_pack(scratch.path() / "local" / "com.olvenmark.stt" / "llm" / "tts" / "basic");

    LiveRig rig;
    // The microphone hears the default output, and "Play on" names a device that is not there.
    LiveRig::check(rig.pulse->set_default_sink("feed"));
    vl::Settings settings;
    settings.speakTranslation = true;
    settings.translateLang = "de";
    settings.speakDevice = "Missing Speakers";
    rig.state().settings = settings;
    auto seen = [&](std::string_view name, std::string_view payload) {
        for (const auto& e : rig.shell.events())
            if (e.name == name && e.payload == payload) return true;
        return false;
    };
    auto wait_for = [&](std::string_view name, std::string_view payload) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!seen(name, payload)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };

    ASSERT_TRUE(vl::start_live_session(rig.app, std::string("Test Mic"), std::nullopt, vl::ListenMode{}));
    ASSERT_TRUE(wait_for("speak:status", R"({"state":"ready","message":null})"));
    EXPECT_TRUE(seen("stt:notice", R"({"message":"output device not found: Missing Speakers. Spoken translation is )"
                                   R"(using the default output device instead."})"));
    auto heard = rig.pulse->start_recording("mic", 16000, 1);
    ASSERT_TRUE(heard) << heard.error();
    ASSERT_TRUE(vl::queue_sentence(rig.state(), rig.shell, 1, "de", "Guten Morgen, wie geht es dir heute?",
                                   std::nullopt, std::nullopt));
    ASSERT_TRUE(wait_for("speak:progress", R"({"id":1,"state":"done"})"));
    std::this_thread::sleep_for(1s);  // past the gate's hold, while the session still listens
    EXPECT_TRUE(vl::stop_live_session(rig.app));
    EXPECT_TRUE(rig.wait_for_status("ready"));
    auto recorded = heard->stop();
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_GT(vl::fixture::peak(*recorded), 0.1f) << "the microphone hears the voice";
    EXPECT_EQ(rig.count("stt:text"), 0u) << "the voice reached the captions";
}
