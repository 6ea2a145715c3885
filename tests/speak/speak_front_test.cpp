// Spoken translation as the pages and the shell drive it: the commands through the dispatcher,
// the checks made while no worker runs, starting a worker on demand, stopping, the settings of a
// running session and the deletion of the voice packs. The worker speaks with a scripted voice
// on the fake output.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "shell/apply_settings.h"
#include "shell/commands.h"
#include "speak/speak.h"
#include "speak_support.h"
#include "tests/fixtures/speak/fake_output.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using testing::status_event;

// Runs commands against a real App whose speak worker has a scripted voice, a fake output and a
// counted way of starting threads. A test calls a command, reads the direct answer, and then waits
// for what the worker reports through events_. A live session is only pretended, as these commands
// look no further than its presence.
class SpeakFront : public ::testing::Test {
protected:
    void SetUp() override {
        // With this pack on disk the Basic voices count as downloaded; without it a prepare would
        // be refused before a worker starts.
        fixture::make_fake_basic_pack(data_.pack("basic"));
        backend_.set_devices({{"spk", "Speakers", 2, 48000, "F32"}}, "spk");
        app_.events = &events_;
        app_.with_tray = false;
        app_.state_owner = std::make_unique<AppState>();
        // The commands reach the state through this atomic pointer, while state_owner keeps the
        // object alive.
        app_.state.store(app_.state_owner.get());
        SpeakWorker& worker = speak();
        // Set before the first command, since a worker can be started by any request that needs
        // one.
        worker.services = {&backend_, voice_.synthesizer()};
        worker.start_thread = [this](std::move_only_function<void()> body) -> Result<std::thread> {
            // Counts attempts, so a refused thread is included.
            ++threads_started_;
            if (refuse_threads_) return fail("failed to start the speak thread: Resource temporarily unavailable");
            return start_thread("speak", std::move(body));
        };
    }
    void TearDown() override {
        // The worker's thread uses the voice, the backend and the event log of this fixture, so it
        // has to be finished before they are destroyed.
        state().live.reset();
        unload();
    }

    AppState& state() { return *app_.state.load(); }
    SpeakWorker& speak() { return *state().speak_worker; }

    // Turns the callback into a return value. The callback refers to the local promise, so the
    // call must not return before the answer has come; get() sees to that, whichever thread
    // answers.
    CommandResult call(std::string_view name, json args = json::object()) {
        std::promise<CommandResult> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(dispatch_command(app_, name, args, [&](CommandResult r) { answer.set_value(std::move(r)); }));
        return future.get();
    }
    // "null", another answer's JSON, or the error text.
    static std::string answer(const CommandResult& r) { return r ? r->dump() : "error: " + r.error(); }
    // A success is marked with "answered", so that it cannot pass for an expected error text and
    // shows up readably in a failure.
    static std::string error_of(const CommandResult& r) { return r ? "answered " + r->dump() : r.error(); }

    // A live session without a capture thread: enough for the commands that only look for one.
    void pretend_live_session(std::optional<std::string> device = std::nullopt) {
        // The thread is default-constructed and not joinable, so the session can be reset without
        // anything to wait for.
        state().live = LiveSession{std::make_shared<std::atomic<bool>>(false), std::thread()};
        state().session_device = std::move(device);
    }
    bool worker_slot_filled() {
        // Looks only at whether a sender is stored, under the mutex that guards it. That does not
        // tell whether the worker behind it still runs.
        std::lock_guard lock(speak().mutex);
        return bool(speak().sender);
    }
    // Ends the running worker, if any, and waits for its thread.
    void unload() {
        (void)send_speak_request(speak(), events_, SpeakRequest{SpeakRequest::Unload{}});
        // The result of the send is ignored because there may be no worker; in that case the wait
        // succeeds at once.
        EXPECT_TRUE(speak().threads->wait_all(10s));
    }
    // Events already taken are kept in seen_, so several can be awaited in any order. To wait for
    // a second event with the same text, a test has to clear seen_ first.
    bool wait_for_event(const std::string& event) { return testing::wait_for_event(events_, seen_, event, 10s); }

    testing::SpeakData data_;
    testing::ScriptedVoice voice_;
    fixture::FakeOutputBackend backend_;
    fixture::EventLog events_;
    std::vector<std::string> seen_;
    // Declared after the voice, the backend and the event log it points to, and therefore
    // destroyed before them.
    App app_;
    int threads_started_ = 0;
    bool refuse_threads_ = false;
};

TEST_F(SpeakFront, ASentenceNeedsALiveSessionAndSomeText) {
    // Without a session the sentence is dropped quietly: the answer is null, not an error.
    EXPECT_EQ(answer(call("speak_sentence", {{"id", 1u}, {"lang", "en"}, {"text", "Hello"}})), "null");
    pretend_live_session();
    // The ideographic space U+3000 counts as white space too, so nothing remains to be spoken and
    // no thread is started.
    EXPECT_EQ(answer(call("speak_sentence", {{"id", 2u}, {"lang", "en"}, {"text", " \n\t\u3000"}})), "null");
    EXPECT_EQ(threads_started_, 0);
    EXPECT_FALSE(worker_slot_filled());

    // The settings' options travel with the sentence.
    state().settings.speakVolume = 1.7f;
    EXPECT_EQ(answer(call("speak_sentence", {{"id", 3u}, {"lang", "en"}, {"text", "  Hello \n"}})), "null");
    // The voice gets the text trimmed: "  Hello \n" arrives as "Hello".
    ASSERT_TRUE(voice_.wait_started("Hello"));
    EXPECT_EQ(threads_started_, 1);
    EXPECT_TRUE(worker_slot_filled());
}

TEST_F(SpeakFront, LanguagesAndPacksAreCheckedOnlyWhileNoWorkerRuns) {
    const std::string not_downloaded =
        "The Basic voices are not downloaded yet. Download them in Settings or from the Listen view first";
    struct Case {
        const char* lang;
        std::string error;  // empty: accepted and a worker started
    };
    // Codes are compared exactly, so EN and en-US are unknown, while ja and sv are known but have
    // no installed pack. The two kinds of refusal have different texts, and neither starts a
    // thread.
    const std::vector<Case> cases = {
        {"EN", "spoken translation does not support the language code EN"},
        {"en-US", "spoken translation does not support the language code en-US"},
        {"ja", not_downloaded},  // only the higher-quality voice speaks it
        {"sv", not_downloaded},
        {"en", ""},
        {"zh-TW", ""},
        {"bn", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        const int started = threads_started_;
        auto result = call("speak_prepare", {{"lang", c.lang}});
        if (c.error.empty()) {
            EXPECT_EQ(answer(result), "null");
            EXPECT_EQ(threads_started_, started + 1);
            // The next case must find no worker again, or its checks would be skipped.
            unload();
        } else {
            EXPECT_EQ(error_of(result), c.error);
            EXPECT_EQ(threads_started_, started);
            EXPECT_FALSE(worker_slot_filled());
        }
    }

    // A running worker takes anything and answers through its events.
    ASSERT_EQ(answer(call("speak_prepare", {{"lang", "en"}})), "null");
    pretend_live_session();
    // The same EN that was refused above is now accepted. The worker reports the problem as an
    // error status and marks the sentence as skipped.
    EXPECT_EQ(answer(call("speak_sentence", {{"id", 4u}, {"lang", "EN"}, {"text", "Hi"}})), "null");
    EXPECT_TRUE(wait_for_event(status_event("error", "no downloaded voice pack covers the language code EN")));
    EXPECT_TRUE(wait_for_event(testing::progress_event(4, "skipped")));
}

TEST_F(SpeakFront, StopWithoutAWorkerStillSilencesEverything) {
    SpeakPlayback& playback = *speak().playback;
    // Starts from a value other than 0, so that the 6 below shows a step of one and not a fixed
    // value.
    playback.generation = 5;
    (void)append_to_speak_queue(playback, std::vector<float>(480, 0.5f));
    // One minute ahead: the stop has to open the microphone at once and not let this time run out.
    playback.gate->deadline = gate_clock_ms() + 60000;
    EXPECT_EQ(answer(call("speak_stop")), "null");
    EXPECT_EQ(playback.generation.load(), 6u);
    EXPECT_EQ(speak_queue_length(playback), 0u);
    EXPECT_EQ(playback.gate->deadline.load(), 0u);
    EXPECT_EQ(threads_started_, 0);
    EXPECT_FALSE(worker_slot_filled());
}

TEST_F(SpeakFront, AfterTheWorkerEndsPrepareStartsANewOneAndStopNone) {
    ASSERT_EQ(answer(call("speak_prepare", {{"lang", "de"}})), "null");
    ASSERT_TRUE(wait_for_event(status_event("ready")));
    EXPECT_TRUE(speak().ready->load());
    // The worker ends on its own; the slot keeps its sender until a send finds it gone.
    ASSERT_TRUE(send_speak_request(speak(), events_, SpeakRequest{SpeakRequest::Unload{}}));
    ASSERT_TRUE(speak().threads->wait_all(10s));
    EXPECT_FALSE(speak().ready->load());
    EXPECT_TRUE(worker_slot_filled());

    // The stop tries to reach the worker, finds it gone and empties the slot. It does not start a
    // new one, as there is nothing left to silence.
    EXPECT_EQ(answer(call("speak_stop")), "null");
    EXPECT_EQ(threads_started_, 1);
    EXPECT_FALSE(worker_slot_filled());

    // The "ready" of the first worker would otherwise satisfy the wait at the end.
    seen_.clear();
    events_.take();
    EXPECT_EQ(answer(call("speak_prepare", {{"lang", "de"}})), "null");
    EXPECT_EQ(threads_started_, 2);
    EXPECT_TRUE(wait_for_event(status_event("ready")));
}

TEST_F(SpeakFront, TimingFiguresMustBeWholeNonNegativeNumbersOrNull) {
    pretend_live_session();
    const json sentence = {{"id", 5u}, {"lang", "en"}, {"text", "Hi"}};
    // Copies the valid sentence and sets one key, so each call differs from it in a single
    // argument.
    auto with = [&](const char* key, json value) {
        json args = sentence;
        args[key] = value;
        return args;
    };
    EXPECT_EQ(error_of(call("speak_sentence", with("translateMs", 12.5))),
              "invalid args `translateMs` for command `speak_sentence`: invalid type: floating point `12.5`, "
              "expected u64");
    EXPECT_EQ(error_of(call("speak_sentence", with("committedMs", -3))),
              "invalid args `committedMs` for command `speak_sentence`: invalid value: integer `-3`, expected u64");
    json no_id = sentence;
    // The id is required, whereas the timing figures may be left out or null.
    no_id.erase("id");
    EXPECT_EQ(error_of(call("speak_sentence", no_id)), "command speak_sentence missing required key id");
    // Bad arguments are turned away before a worker is started, even though a session is live.
    EXPECT_EQ(threads_started_, 0);

    data_.dump();
    EXPECT_EQ(answer(call("speak_sentence", with("translateMs", nullptr))), "null");
    ASSERT_TRUE(voice_.wait_started("Hi"));
    // wait_started only says that the voice has begun. Waiting for the thread to end makes sure
    // the sentence's line is complete before it is read.
    unload();
    EXPECT_NE(data_.timings().find("[speak] #5 engine=Basic lang=en voice=m chars=2 "), std::string::npos);
    // Figures that were not given appear as "?", and a missing committedMs as 0.
    EXPECT_NE(data_.timings().find(" translate=?ms lag_from_sentence_end=? committed_unix=0 "), std::string::npos);
}

TEST_F(SpeakFront, AThreadTheSystemRefusesIsAnErrorAndTheNextRequestTriesAgain) {
    refuse_threads_ = true;
    EXPECT_EQ(error_of(call("speak_prepare", {{"lang", "en"}})),
              "failed to start spoken translation: failed to start the speak thread: Resource temporarily "
              "unavailable");
    // A sender left in the slot would make the next request believe that a worker exists, and none
    // would be started.
    EXPECT_FALSE(worker_slot_filled());
    // Nothing waits for the thread that never ran.
    EXPECT_TRUE(speak().threads->wait_all(0ms));

    refuse_threads_ = false;
    EXPECT_EQ(answer(call("speak_prepare", {{"lang", "en"}})), "null");
    EXPECT_TRUE(wait_for_event(status_event("ready")));
    // Two attempts, of which only the second produced a thread.
    EXPECT_EQ(threads_started_, 2);
}

TEST(SpeakOptions, FromTheSettings) {
    struct Case {
        std::optional<float> volume;
        std::optional<std::string> voice, device;
        float expected_volume;
        std::optional<std::string> expected_voice, expected_device;
    };
    // The volume is limited to 0..1 and is 1 when not set. Empty strings for voice and device
    // become no value, while other names pass through unchanged, so "f" stays "f".
    const std::vector<Case> cases = {
        {1.7f, "F2", "Desk", 1.0f, "F2", "Desk"},
        {-0.3f, "", "", 0.0f, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, 1.0f, std::nullopt, std::nullopt},
        {0.4f, "f", std::nullopt, 0.4f, "f", std::nullopt},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.speakVolume = c.volume;
        settings.speakVoice = c.voice;
        settings.speakDevice = c.device;
        const SpeakOptions options = speak_options(settings);
        EXPECT_EQ(options.volume, c.expected_volume);
        EXPECT_EQ(options.voice, c.expected_voice);
        EXPECT_EQ(options.device, c.expected_device);
    }
}

TEST_F(SpeakFront, SavedSettingsPrepareOrStopTheRunningSession) {
    Settings speaking;
    speaking.speakTranslation = true;
    speaking.translateLang = "zh-TW";
    SpeakPlayback& playback = *speak().playback;

    // No session: stored, nothing sent.
    ASSERT_TRUE(set_settings(app_, speaking));
    // Saving alone does not start a worker; that takes a live session as well.
    EXPECT_EQ(threads_started_, 0);

    pretend_live_session("Test Mic");
    speaking.speakVolume = 0.5f;
    ASSERT_TRUE(set_settings(app_, speaking));
    // With a session running, saving the settings prepares the voice without a separate speak
    // command.
    EXPECT_EQ(threads_started_, 1);
    EXPECT_TRUE(playback.gate_on.load());  // speech on the default output reaches a microphone
    ASSERT_TRUE(wait_for_event(status_event("ready")));

    // A language no voice speaks: speech stops and the gate is off and open.
    playback.gate->deadline = gate_clock_ms() + 60000;
    // The steps that follow expect the same effects as a speak_stop: the generation rises by one
    // and the gate deadline returns to 0.
    const uint64_t generation = playback.generation.load();
    speaking.translateLang = "xx";
    ASSERT_TRUE(set_settings(app_, speaking));
    EXPECT_FALSE(playback.gate_on.load());
    EXPECT_EQ(playback.gate->deadline.load(), 0u);
    EXPECT_EQ(playback.generation.load(), generation + 1);
    // Still the first thread: switching to an unsupported language starts no other.
    EXPECT_EQ(threads_started_, 1);
}

TEST_F(SpeakFront, DeletingTheVoicePacksWaitsUntilTheVoiceIsUnloaded) {
    ASSERT_EQ(answer(call("speak_prepare", {{"lang", "en"}})), "null");
    ASSERT_TRUE(wait_for_event(status_event("ready")));
    pretend_live_session();
    // The voice stays inside this sentence until it is released, which keeps the worker busy while
    // the deletion is requested.
    voice_.hold("Still speaking");
    ASSERT_EQ(answer(call("speak_sentence", {{"id", 1u}, {"lang", "en"}, {"text", "Still speaking"}})), "null");
    ASSERT_TRUE(voice_.wait_started("Still speaking"));
    state().live.reset();

    // The release needs its own thread, because the delete command blocks this one until the
    // worker has ended.
    std::thread release([this] {
        std::this_thread::sleep_for(400ms);
        voice_.release("Still speaking");
    });
    const auto started = std::chrono::steady_clock::now();
    auto deleted = call("delete_all_data");
    const auto waited = std::chrono::steady_clock::now() - started;
    release.join();
    EXPECT_EQ(answer(deleted), "null");
    // Less than the 400 ms of the pause, because the releasing thread may begin its sleep shortly
    // before the start time is taken.
    EXPECT_GE(waited, 350ms);
    EXPECT_FALSE(speak().ready->load());
    // The pack is gone only after the worker has let go of the voice, so no files are removed
    // while it speaks from them.
    EXPECT_FALSE(std::filesystem::exists(data_.pack("basic")));
    EXPECT_TRUE(wait_for_event(status_event("unloaded")));
}

}  // namespace
}  // namespace vl
