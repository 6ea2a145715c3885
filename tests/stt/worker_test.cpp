/*
 * Runs inference_worker_loop on a real thread and checks what it tells the outside: the events it
 * emits, the shared status and live flag, and the answers to load requests. A test starts a
 * WorkerRun, queues requests, then stops it and compares the recorded status events as one ordered
 * list, so an extra or absent "loading" counts as a failure. Switches and reloads can also be
 * waited for, which lets a test look at shared state while the worker is still running.
 * WorkerServices replaces the loader, the dictation sink or the speaker labeller where a failure
 * has to be provoked. The command that queues a file job is tested on a bare channel, with no
 * worker behind it.
 */
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stt_support.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/crafted_files.h"

namespace vl {
namespace {
using namespace vl::test;
using ::testing::HasSubstr;
using ::testing::Not;

// One inference worker on its own thread; stop() closes the request channel and joins it.
struct WorkerRun {
    Recorder app;
    // Shared with the worker thread, so a test may read it while the worker runs, for instance
    // right after a reload has answered.
    std::shared_ptr<WorkerStatus> status = std::make_shared<WorkerStatus>();
    // Begins as false, so a test that later reads true knows that a load has set it.
    std::shared_ptr<LiveAllowedFlag> live = std::make_shared<LiveAllowedFlag>(false);
    Sender<WorkerRequest> requests;
    std::thread thread;

    // The thread captures `this` and uses app, status and live through it, so a WorkerRun must
    // stay where it is until the thread is joined. A null fallback means there is no second
    // library to try, and default services leave the worker's own loader, sink and labeller in
    // place.
    void start(std::string library, std::string model, std::optional<std::string> fallback = std::nullopt,
               WorkerServices services = {}) {
        auto channel = make_channel<WorkerRequest>();
        requests = std::move(channel.sender);
        // The lambda has to be mutable because the receiver is moved out of its capture into the
        // loop. The strings and services are captured as copies, so the caller's own may go away.
        thread = std::thread([this, library, model, fallback, services, rx = std::move(channel.receiver)]() mutable {
            inference_worker_loop(app, library, model, fallback, std::move(rx), status, live, services);
        });
    }
    // A failing ASSERT in a helper returns only from the helper: the test is marked as failed but
    // runs on.
    void send(WorkerRequest request) { ASSERT_TRUE(requests.send(std::move(request))); }
    // Blocks until the worker has answered, so requests queued earlier have been dealt with by the
    // time it returns. That is what makes reading w.live straight afterwards meaningful.
    Result<> switch_model(std::string library, std::string model) {
        auto reply = make_channel<Result<>>();
        send(SwitchModel{std::move(library), std::move(model), std::move(reply.sender)});
        return wait_for_engine_load(std::move(reply.receiver));
    }
    // Requests already queued are still served before the loop ends, which is why tests can send
    // several and stop at once. After the join nothing else writes to the recorder. A second call
    // does nothing, so the destructor may follow an explicit stop().
    void stop() {
        requests.reset();
        if (thread.joinable()) thread.join();
    }
    // Covers tests that leave early through an ASSERT: destroying a thread that is still joinable
    // would terminate the program.
    ~WorkerRun() { stop(); }

    // "loading", "ready", "error: <message>" ...
    std::vector<std::string> states() const {
        // A null message gives the bare state, so {"state":"ready","message":null} becomes
        // "ready", while state "error" with message "x" becomes "error: x".
        std::vector<std::string> out;
        for (const Event& e : app.only({"stt:status"})) {
            auto j = nlohmann::json::parse(e.payload);
            out.push_back(j["state"].get<std::string>() +
                          (j["message"].is_null() ? "" : ": " + j["message"].get<std::string>()));
        }
        return out;
    }
};

// Makes a session whose audio is prepared beforehand. It ends without help from the test, so
// stop() can join after it.
StartSession session_of(std::vector<AudioChunk> chunks) {
    StartSession s;
    s.audio = audio_of(std::move(chunks));
    return s;
}

const std::string bad_library = "/nonexistent/libparakeet.so";
// Only the beginning of the message. The loader's own detail may follow, so tests look for this as
// a substring or prefix and do not compare the whole text.
std::string load_error_of(const std::string& library) { return "failed to load " + library; }

// The first load announces "loading" twice, once for the bad library and once for the fallback,
// then "ready". The reload names the bad library again and gets one "loading" and an error,
// because the fallback is spent.
TEST(Worker, FallbackLibraryIsUsedOnce) {
    testing::internal::CaptureStderr();
    WorkerRun w;
    w.start(bad_library, engine_model("standard").string(), engine_library());
    w.send(ReloadEngine{bad_library, engine_model("standard").string()});
    // Stopping comes before the captured stderr is fetched, so whatever the worker wrote is in it.
    w.stop();
    std::string err = testing::internal::GetCapturedStderr();

    auto states = w.states();
    ASSERT_EQ(states.size(), 5u);
    EXPECT_EQ(states[0], "loading");
    EXPECT_EQ(states[1], "loading");
    EXPECT_EQ(states[2], "ready");
    EXPECT_EQ(states[3], "loading");
    EXPECT_THAT(states[4], HasSubstr("error: " + load_error_of(bad_library)));  // no second fallback
    // The closing parenthesis is left out here because the loader's detail may stand before it;
    // the next check picks the text up again at ");".
    EXPECT_THAT(err, HasSubstr("[stt] engine " + bad_library + " failed (" + load_error_of(bad_library)));
    EXPECT_THAT(err, HasSubstr("); falling back to " + engine_library() + "\n"));
    // The first and last occurrence are at the same place, so the message was written once. Both
    // being absent would also compare equal, but the check above rules that out.
    EXPECT_EQ(err.find("falling back"), err.rfind("falling back"));
    // The failed reload did not clear the flag that the fallback's successful load had set.
    EXPECT_TRUE(w.live->load());
}

TEST(Worker, FallbackThatIsTheSamePathIsUsedUpWithoutARetry) {
    std::string library = engine_library();
    std::string same = library;
    // Puts a second slash before the last one, so "/a/lib.so" becomes "/a//lib.so": different as
    // text, equal as a file. The library path must contain a slash, since insert() throws when
    // rfind() finds none.
    same.insert(same.rfind('/'), "/");  // a doubled separator names the same file
    testing::internal::CaptureStderr();
    WorkerRun w;
    w.start(library, engine_model("fail-load").string(), same);
    // Had the fallback been kept, this reload would go on to load the good library and end in
    // "ready". It ends in an error after a single "loading", which shows that the fallback was
    // used up by the first failure.
    w.send(ReloadEngine{bad_library, engine_model("standard").string()});
    w.stop();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("falling back")));
    auto states = w.states();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[1], "error: failed to load model " + engine_model("fail-load").string());
    EXPECT_THAT(states[3], HasSubstr("error: " + load_error_of(bad_library)));
}

// Here the first failure comes from the Whisper model file, and the list shows no second "loading"
// for it. The fallback is therefore still there when the reload, with a model of the other kind,
// fails on the bad library.
TEST(Worker, FailingWhisperModelKeepsTheFallbackForLater) {
    // Declared before the WorkerRun, so it is destroyed after it: the model file stays on disk
    // until the worker thread has been joined. The other tests with a TempDir keep the same order.
    TempDir dir;
    auto broken = dir.copy(whisper_model("whisper-truncated.bin"), "ggml-broken.bin");
    WorkerRun w;
    w.start(bad_library, broken.string(), engine_library());
    w.send(ReloadEngine{bad_library, engine_model("standard").string()});
    w.stop();
    auto states = w.states();
    ASSERT_EQ(states.size(), 5u);
    EXPECT_EQ(states[0], "loading");
    EXPECT_THAT(states[1], HasSubstr("error: "));
    EXPECT_EQ(states[2], "loading");
    EXPECT_EQ(states[3], "loading");  // the fallback, now
    EXPECT_EQ(states[4], "ready");
}

TEST(Worker, DegradedWorkerAnswersEveryKindOfRequest) {
    const std::string error = "failed to load model " + engine_model("fail-load").string();
    WorkerRun w;
    w.start(engine_library(), engine_model("fail-load").string());
    w.send(TranscribeFile{7, fixture::audio_fixture("speech.wav").string(), std::nullopt, {}, std::nullopt});

    // The test keeps the sending end, so it can find out later whether the worker has let go of
    // the receiving end.
    auto audio = make_channel<AudioChunk>();
    StartSession session;
    session.audio = std::move(audio.receiver);
    w.send(std::move(session));

    // A switch that fails keeps the worker degraded; one that works brings it back.
    auto failed = w.switch_model(bad_library, engine_model("standard").string());
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), HasSubstr(load_error_of(bad_library)));
    // The path need not exist: without an engine the job is refused with the load error, not with
    // one about the file.
    w.send(TranscribeFile{8, "x.wav", std::nullopt, {}, std::nullopt});
    EXPECT_TRUE(w.switch_model(engine_library(), engine_model("standard").string()));
    w.stop();

    // The refused session's audio channel is gone: the capture side would stop.
    EXPECT_FALSE(audio.sender.send(AudioChunk(10)));
    // Neither job has a file:start, since both are refused before they begin. Job 8 comes after
    // the failed switch and still carries the error of the first load, so a failed switch does not
    // replace the recorded reason.
    EXPECT_EQ(w.app.lines({"file:result", "file:start"}),
              (std::vector<std::string>{
                  R"(file:result {"id":7,"ok":false,"json":null,"error":"engine not loaded: )" + error + "\"}",
                  R"(file:result {"id":8,"ok":false,"json":null,"error":"engine not loaded: )" + error + "\"}"}));
    auto states = w.states();
    // Two from the start, one for the refused session, two from the failed switch and three from
    // the one that works. The refused file jobs add no status.
    ASSERT_EQ(states.size(), 8u);
    EXPECT_EQ(states[1], "error: " + error);
    EXPECT_EQ(states[2], "error: " + error);  // the session
    EXPECT_EQ(states[3], "loading");
    EXPECT_THAT(states[4], HasSubstr("error: " + load_error_of(bad_library)));
    EXPECT_EQ(states[5], "loading");
    EXPECT_EQ(states[6], "loading");  // the load phase takes the engine loaded by the switch
    EXPECT_EQ(states[7], "ready");
    EXPECT_TRUE(w.live->load());
}

// An engine library whose path is not UTF-8 (a folder named in another encoding): the load
// error carries the raw bytes, and the Files view still gets its failed result and the status.
TEST(Worker, LoadErrorThatIsNotUtf8StillReachesThePage) {
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the "d" of "dia" would become part of the escape.
    const std::string library = "/nonexistent/m\xe9" "dia/libparakeet.so";
    WorkerRun w;
    w.start(library, engine_model("standard").string());
    w.send(TranscribeFile{9, fixture::audio_fixture("speech.wav").string(), std::nullopt, {}, std::nullopt});
    w.stop();
    // The three bytes are the UTF-8 form of U+FFFD, the replacement character, which stands in for
    // the single invalid byte. The split before "dia" is needed here too.
    const std::string shown = "failed to load /nonexistent/m\xef\xbf\xbd" "dia/libparakeet.so";
    auto results = w.app.only({"file:result"});
    ASSERT_EQ(results.size(), 1u);
    // Parsing is itself a check, because nlohmann::json rejects strings that are not valid UTF-8.
    auto result = nlohmann::json::parse(results[0].payload);
    EXPECT_EQ(result["id"], 9);
    EXPECT_EQ(result["ok"], false);
    EXPECT_THAT(result["error"].get<std::string>(), HasSubstr("engine not loaded: " + shown));
    auto states = w.states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_THAT(states[1], HasSubstr("error: " + shown));
}

// A reload out of the degraded state announces "loading" once, whereas a successful switch from
// there announces it twice.
TEST(Worker, ReloadWithGoodPathsLeavesTheDegradedState) {
    WorkerRun w;
    w.start(engine_library(), engine_model("fail-load").string());
    w.send(ReloadEngine{engine_library(), engine_model("standard").string()});
    w.stop();
    auto states = w.states();
    ASSERT_EQ(states.size(), 4u);
    EXPECT_EQ(states[2], "loading");
    EXPECT_EQ(states[3], "ready");
}

// While no engine is loaded the worker records why, telling a library that does not open from a
// model that does not load; a reload that asks for its outcome hears it once the status says so.
TEST(Worker, ReloadAnswersItsOutcomeAndTheFailureNamesTheLibraryOrTheModel) {
    const std::string model = engine_model("standard").string();
    const std::string broken_model = engine_model("fail-load").string();
    // The rows depend on their order, as one worker goes through them all and each row starts from
    // the state the row before left behind.
    struct Case {
        std::string library;
        std::string model;
        std::string state;  // right after the answer
        std::string error;  // the start of the answer's error and of the recorded failure's text
        bool library_failed = false;
    } cases[] = {
        {bad_library, model, "error", load_error_of(bad_library), true},  // the degraded loop
        {engine_library(), broken_model, "error", "failed to load model " + broken_model, false},
        {engine_library(), model, "ready", "", false},
        {bad_library, model, "error", load_error_of(bad_library), true},  // from the ready loop
    };
    WorkerRun w;
    w.start(bad_library, model);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library + " " + c.model);
        auto reply = make_channel<Result<>>();
        // The answer comes after the status is updated, so the checks below may read the status at
        // once without racing the worker.
        w.send(ReloadEngine{c.library, c.model, std::move(reply.sender)});
        Result<> outcome = wait_for_engine_load(std::move(reply.receiver));
        EXPECT_EQ(w.status->get().state, c.state);
        std::optional<EngineLoadFailure> failure = w.status->load_failure();
        if (c.error.empty()) {
            EXPECT_TRUE(outcome) << outcome.error();
            // The streamed text is evaluated only if the expectation fails, so the empty optional
            // is not dereferenced when all is well.
            EXPECT_FALSE(failure) << failure->text;
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_THAT(outcome.error(), ::testing::StartsWith(c.error));
        ASSERT_TRUE(failure);
        // The recorded failure and the answer have to agree in full, including any detail after
        // the prefix checked above.
        EXPECT_EQ(failure->text, outcome.error());
        EXPECT_EQ(failure->library, c.library_failed);
    }
}

// A failed switch goes from "loading" back to "ready" and shows no error state; the error is only
// in the answer. This differs from a failed reload, which leaves the status at "error".
TEST(Worker, FailedSwitchKeepsTheWorkingEngine) {
    TempDir dir;
    // A catalogue Whisper model without its speed-check audio may not run live.
    auto whisper = dir.copy(whisper_model("whisper-forced.bin"), "ggml-japanese-q5_0.bin");
    WorkerRun w;
    w.start(engine_library(), engine_model("standard").string());
    auto failed = w.switch_model(engine_library(), engine_model("fail-load").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to load model " + engine_model("fail-load").string());
    EXPECT_TRUE(w.live->load());
    // A real transcription proves that the old engine still works, which the "ready" status alone
    // would not.
    w.send(TranscribeFile{1, fixture::audio_fixture("speech.wav").string(), std::nullopt, {}, std::nullopt});
    // The flag is set before the answer comes.
    EXPECT_TRUE(w.switch_model(engine_library(), whisper.string()));
    EXPECT_FALSE(w.live->load());
    w.stop();
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "ready", "loading", "ready", "transcribing", "ready",
                                                    "loading", "ready"}));
    auto results = w.app.only({"file:result"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0].payload, HasSubstr(R"("ok":true)"));
}

TEST(Worker, WaitForEngineLoadWhenTheWorkerIsGone) {
    auto reply = make_channel<Result<>>();
    // With the only sender gone no answer can come, and the wait has to end with an error of its
    // own instead of blocking.
    reply.sender.reset();
    auto answer = wait_for_engine_load(std::move(reply.receiver));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "The speech worker stopped while loading.");
}

TEST(Worker, StreamingSessionStatusOrder) {
    WorkerRun w;
    w.start(engine_library(), engine_model("standard").string());
    w.send(session_of(chunks_of(engine_speech(), 2560)));
    w.stop();
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "ready", "listening", "ready"}));
    auto texts = w.app.only({"stt:text"});
    ASSERT_FALSE(texts.empty());
    bool some_eou_false = false;
    for (const Event& e : texts) some_eou_false = some_eou_false || e.payload.find(R"("eou":false)") != std::string::npos;
    EXPECT_TRUE(some_eou_false);  // streaming, not clip mode
}

TEST(Worker, StreamSetupFailureSetsErrorAndDropsTheAudio) {
    WorkerRun w;
    w.start(engine_library(), engine_model("null-stream").string());
    auto audio = make_channel<AudioChunk>();
    StartSession session;
    session.audio = std::move(audio.receiver);
    // The explicit length keeps the NUL inside the string; built from the bare literal, it would
    // end after "e".
    session.language = std::string("e\0n", 3);
    w.send(std::move(session));
    auto audio2 = make_channel<AudioChunk>();
    StartSession session2;
    session2.audio = std::move(audio2.receiver);
    // This session sets no language, so it gets as far as the model, which refuses the stream. The
    // first one fails on its language before that refusal can show.
    w.send(std::move(session2));
    // Both senders are still open here, so the join also shows that the worker does not wait for
    // audio from a session it could not set up.
    w.stop();
    EXPECT_FALSE(audio.sender.send(AudioChunk(4)));
    // Each failure is told, and the worker, whose engine is still loaded, is ready again.
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "ready", "error: string contains an interior NUL byte",
                                                    "ready", "error: the model file asks to refuse streams", "ready"}));
    EXPECT_EQ(w.app.lines({"stt:notice"}),
              (std::vector<std::string>{R"(stt:notice {"message":"string contains an interior NUL byte"})",
                                        R"(stt:notice {"message":"the model file asks to refuse streams"})"}));
    // A setup that fails with an error is not a crash: there is a notice, but no crash event and
    // no reload.
    EXPECT_TRUE(w.app.only({"stt:session-crashed"}).empty());
}

// A dictation whose sink cannot be made (no display to type on), then a caption session: the
// second one runs.
TEST(Worker, DictationThatCannotStartLeavesTheWorkerReady) {
    WorkerServices services;
    services.start_dictation = [](EventTarget&, const DictationOptions&) -> Result<std::unique_ptr<DictationSink>> {
        return fail("cannot open the X display");
    };
    WorkerRun w;
    w.start(engine_library(), engine_model("standard").string(), std::nullopt, services);
    StartSession dictation = session_of(chunks_of(engine_speech(), 2560));
    // Having options set, even default ones, is what makes this a dictation; the caption session
    // below leaves them empty.
    dictation.dictation = DictationOptions{};
    w.send(std::move(dictation));
    w.send(session_of(chunks_of(engine_speech(), 2560)));
    w.stop();
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "ready", "error: cannot open the X display", "ready",
                                                    "listening", "ready"}));
    EXPECT_FALSE(w.app.only({"stt:text"}).empty());
}

// A loader that throws (a model switch or the first load) gives its text as the load's error;
// the worker goes on.
TEST(Worker, ThrowingLoaderGivesTheLoadError) {
    WorkerServices services;
    // The services are copied on their way to the worker, so the counter is shared to keep one
    // count across the copies.
    auto calls = std::make_shared<int>(0);
    services.load_engine = [calls](const std::string& library, const std::string& model) -> Result<SpeechEngine> {
        // Even calls throw and odd calls load. Call 0 is the first load and fails, call 1 is the
        // first switch and works, and call 2 is the second switch and fails. This only comes out
        // if the load phase after the first switch takes over the engine already loaded: another
        // call there would be number 2 and would throw.
        if ((*calls)++ % 2 == 0) throw std::runtime_error("the model's tensors are not where its header says");
        return load_speech_engine(library, model);
    };
    WorkerRun w;
    w.start(engine_library(), engine_model("standard").string(), std::nullopt, services);
    EXPECT_TRUE(w.switch_model(engine_library(), engine_model("standard").string()));
    auto failed = w.switch_model(engine_library(), engine_model("standard").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Could not load the speech model: the model's tensors are not where its header says");
    w.send(session_of(chunks_of(engine_speech(), 2560)));
    w.stop();
    // In groups: the first load fails, the switch out of the degraded state gives two "loading"
    // and a "ready", the failed switch returns to "ready", and then the session runs.
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "error: Could not load the speech model: the model's tensors are not where its header says",
                                                    "loading", "loading", "ready", "loading", "ready", "listening",
                                                    "ready"}));
}

TEST(Worker, ExceptionInsideASessionIsReportedAndTheEngineReloaded) {
    auto log = std::make_shared<FakeSink::Log>();
    // Makes the sink throw in the middle of a session, in contrast to a sink that cannot be
    // created, which is reported as an ordinary error.
    log->throw_on_push = true;
    WorkerServices services;
    services.start_dictation = fake_dictation(log);
    testing::internal::CaptureStderr();
    WorkerRun w;
    w.start(engine_library(), engine_model("standard").string(), std::nullopt, services);
    StartSession session = session_of(chunks_of(engine_speech(), 2560));
    session.dictation = DictationOptions{};
    w.send(std::move(session));
    w.send(session_of(chunks_of(engine_speech(), 2560)));  // the reloaded engine serves the next one
    w.stop();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[stt] live session panicked: the sink broke; reloading the engine\n"));
    auto lines = w.app.lines({"stt:status", "stt:notice", "stt:session-crashed"});
    // Guards the range taken below, which would run past the end with fewer than nine lines.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 9),
              (std::vector<std::string>{
                  R"(stt:status {"state":"loading","message":null})",
                  R"(stt:status {"state":"ready","message":null})",
                  R"(stt:status {"state":"listening","message":null})",
                  "stt:session-crashed null",
                  "stt:notice {\"message\":\"" + std::string(session_crash_notice) + "\"}",
                  R"(stt:status {"state":"loading","message":null})",
                  R"(stt:status {"state":"ready","message":null})",
                  R"(stt:status {"state":"listening","message":null})",
                  R"(stt:status {"state":"ready","message":null})",
              }));
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the entry begins with "push:".
    EXPECT_EQ(log->calls.front().rfind("push:", 0), 0u);
}

// A labeller whose file labelling throws, counting how often it is made and shut down.
struct Counts {
    int made = 0;
    int destroyed = 0;
};
class ThrowingLabeler : public SpeakerLabeler {
public:
    explicit ThrowingLabeler(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) { ++counts_->made; }
    ~ThrowingLabeler() override { ++counts_->destroyed; }
    // Throws an int, not a std::exception, so there is no what() to report. The worker has to
    // catch any type at all and logs "unknown panic" in place of a message.
    Result<std::vector<SpeakerSegment>> diarize_clip(std::span<const float>) override { throw 42; }
    std::unique_ptr<SessionSpeakerLabels> start_session(EventTarget&) override { return nullptr; }

private:
    // Shared with the test, so the counts can still be read after the labeller has been destroyed.
    std::shared_ptr<Counts> counts_;
};

TEST(Worker, ExceptionInsideAFileJobGivesOneFailedResult) {
    auto counts = std::make_shared<Counts>();
    WorkerServices services;
    services.make_speaker_labeler = [counts](const SpeakerModelChoice&) {
        return std::make_unique<ThrowingLabeler>(counts);
    };
    testing::internal::CaptureStderr();
    WorkerRun w;
    w.start(engine_library(), engine_model("standard").string(), std::nullopt, services);
    // Choosing a model is what makes the worker ask for a labeller; the fake one never opens the
    // named file.
    SpeakerModelChoice choice{SpeakerModelChoice::Kind::model, "speakers.onnx", {}, std::nullopt};
    w.send(TranscribeFile{3, fixture::audio_fixture("speech.wav").string(), std::nullopt, choice, std::nullopt});
    w.stop();
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[stt] file transcription panicked: unknown panic; reloading the engine\n"));
    // The failed result is sent before the reload begins, so the page does not wait for the engine
    // to learn the outcome. There is exactly one result for the job.
    EXPECT_EQ(w.app.lines({"file:start", "file:result", "stt:status"}),
              (std::vector<std::string>{
                  R"(stt:status {"state":"loading","message":null})",
                  R"(stt:status {"state":"ready","message":null})",
                  R"(file:start {"id":3})",
                  R"(stt:status {"state":"transcribing","message":null})",
                  "file:result {\"id\":3,\"ok\":false,\"json\":null,\"error\":\"" + std::string(file_crash_text) + "\"}",
                  R"(stt:status {"state":"loading","message":null})",
                  R"(stt:status {"state":"ready","message":null})",
              }));
    EXPECT_EQ(counts->made, 1);
    EXPECT_EQ(counts->destroyed, 1);  // shut down by the recovery
}

TEST(Worker, CatalogueClipModelRunsInClipMode) {
    TempDir dir;
    // The content is that of the standard model, which streams under its own name. The file name
    // alone puts the worker in clip mode.
    auto model = dir.copy(engine_model("standard"), "phonon-2-q5_k.gguf");
    WorkerRun w;
    w.start(engine_library(), model.string());
    w.send(session_of(chunks_of(engine_speech(), 2560)));
    w.stop();
    auto texts = w.app.only({"stt:text"});
    ASSERT_EQ(texts.size(), 2u);  // one line per sentence
    // True when the payload does contain the text. The closing brace is part of the pattern so
    // that the sequence number is matched whole: "seq":1 would otherwise also match 10.
    EXPECT_EQ(texts[0].payload.find(R"("eou":true,"seq":0})") == std::string::npos, false) << texts[0].payload;
    EXPECT_EQ(texts[1].payload.find(R"("eou":true,"seq":1})") == std::string::npos, false) << texts[1].payload;
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "ready", "listening", "ready"}));
}

TEST(Worker, WhisperTooSlowForLiveIsRefusedWithANotice) {
    TempDir dir;
    // The same model content runs live under the name "ggml-forced.bin", so the refusal depends on
    // the catalogue name and not on the file's content.
    auto model = dir.copy(whisper_model("whisper-forced.bin"), "ggml-japanese-q5_0.bin");
    WorkerRun w;
    w.start(engine_library(), model.string());
    auto audio = make_channel<AudioChunk>();
    StartSession session;
    session.audio = std::move(audio.receiver);
    w.send(std::move(session));
    w.stop();
    EXPECT_FALSE(audio.sender.send(AudioChunk(4)));
    EXPECT_EQ(w.app.lines({"stt:notice", "stt:session-crashed"}),
              (std::vector<std::string>{"stt:notice {\"message\":\"" + std::string(too_slow_notice) + "\"}"}));
    // The second "ready" answers the refused session. It never reaches "listening" and leaves no
    // error state; the reason goes out as a notice only.
    EXPECT_EQ(w.states(), (std::vector<std::string>{"loading", "ready", "ready"}));
    EXPECT_FALSE(w.live->load());
}

TEST(Worker, WhisperAllowedLiveRunsClipsOfText) {
    TempDir dir;
    auto model = dir.copy(whisper_model("whisper-forced.bin"), "ggml-forced.bin");
    WorkerRun w;  // a Whisper model outside the catalogue runs live without a speed check
    w.start(engine_library(), model.string());
    w.send(session_of(chunks_of(engine_speech(), 2560)));
    w.stop();
    EXPECT_TRUE(w.live->load());
    // The text is the same for both clips, so the rising sequence number is what tells the two
    // lines apart.
    EXPECT_EQ(w.app.lines({"stt:text"}),
              (std::vector<std::string>{
                  R"(stt:text {"text":"The quick brown fox jumps over the lazy dog.","eou":true,"seq":0})",
                  R"(stt:text {"text":"The quick brown fox jumps over the lazy dog.","eou":true,"seq":1})"}));
}

TEST(TranscribeFileCommand, QueuesTheRequestWithTheSettingsApplied) {
    auto channel = make_channel<WorkerRequest>();
    int resolved = 0;
    // Counts its calls, so the test can see whether the speaker model was looked up at all and not
    // only what ended up in the request.
    auto resolve = [&] {
        ++resolved;
        return SpeakerModelChoice{SpeakerModelChoice::Kind::model, "s.onnx", {}, std::nullopt};
    };
    ASSERT_TRUE(transcribe_file_command(channel.sender, 5, "a.wav", "de", "/m/q8.gguf", true, resolve,
                                        std::vector<std::string>{"Anna"}));
    ASSERT_TRUE(transcribe_file_command(channel.sender, 6, "b.wav", std::nullopt, "/m/vibevoice-manifest.json", true,
                                        resolve, std::nullopt));
    // Both requests are already in the channel, so receiving them does not block, and they come
    // out in the order they were queued.
    auto first = std::get<TranscribeFile>(*channel.receiver.recv());
    EXPECT_EQ(first.id, 5u);
    EXPECT_EQ(first.path, "a.wav");
    EXPECT_EQ(first.language, "de");
    EXPECT_EQ(first.speaker_model.kind, SpeakerModelChoice::Kind::model);
    EXPECT_EQ(first.custom_words, std::vector<std::string>{"Anna"});
    auto second = std::get<TranscribeFile>(*channel.receiver.recv());
    EXPECT_EQ(second.speaker_model.kind, SpeakerModelChoice::Kind::none);  // never for VibeVoice
    // Only the first command called the resolver; for the second the choice was skipped, not
    // looked up and thrown away.
    EXPECT_EQ(resolved, 1);

    // With the receiving end closed the request cannot be queued, and the command has to report
    // that to its caller.
    channel.receiver.close();
    auto refused = transcribe_file_command(channel.sender, 7, "c.wav", std::nullopt, "/m/q8.gguf", false, resolve,
                                           std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "inference worker is not running");
}

// A model file made from a good one with its header changed at `offset` to `value`, or cut
// to `size` bytes.
std::filesystem::path crafted_model(const TempDir& dir, const std::string& name, size_t offset, uint32_t value,
                                    size_t size = 0) {
    std::ifstream in(whisper_model("whisper-forced.bin"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Writes four bytes in the machine's own byte order. The offset plus four must lie within the
    // file, as nothing here checks it.
    std::memcpy(bytes.data() + offset, &value, 4);
    // The cut comes after the write, so a size smaller than the offset would lose the changed
    // value. Zero means the full length is kept.
    if (size) bytes.resize(size);
    auto path = dir.path() / name;
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Header sizes are checked against the file, never used as allocation sizes: each malformed
// model leaves the worker degraded with its text, a switch to it keeps the working engine,
// and a good model loads afterwards.
TEST(Worker, MalformedWhisperModelsGiveTheirTextAndTheWorkerGoesOn) {
    TempDir dir;
    // After the magic and eleven parameters: the mel filters' two sizes, their values, then the
    // vocabulary's length and its first token's length.
    std::ifstream in(whisper_model("whisper-forced.bin"), std::ios::binary);
    // Fifteen values of four bytes: the magic at index 0, the parameters at 1 to 11 and the two
    // filter sizes at 12 and 13, which are bytes 48 and 52 of the file. The filter values start at
    // byte 56.
    int32_t head[15] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    // Skips the filter values, four bytes each. With sizes 80 and 201, for example, that is 56 +
    // 64320 = 64376. The casts come before the multiplication so that it is done in size_t.
    const size_t vocabulary = 56 + size_t(head[12]) * size_t(head[13]) * 4;
    const std::string not_complete = "Could not load the speech model: the model file ends before its weights";
    // The first four rows each inflate one size in the header. The fifth cuts the file to 30
    // bytes, inside the 48 that the magic and parameters take up. The last has a NUL in its path,
    // and the expected text keeps the NUL and the letter after it, so the path must not be
    // shortened on the way.
    struct Case {
        std::filesystem::path model;
        std::string error;
    } cases[] = {
        {crafted_model(dir, "ggml-mel.bin", 48, 0x7fffffff), not_complete},
        {crafted_model(dir, "ggml-fft.bin", 52, 0x10000000), not_complete},
        {crafted_model(dir, "ggml-vocab.bin", vocabulary + 4, 0xffffffff), not_complete},
        {crafted_model(dir, "ggml-count.bin", vocabulary, 0x7fffffff), not_complete},
        {crafted_model(dir, "ggml-cut.bin", 0, 0x67676d6c, 30), not_complete},
        {dir.path() / "ggml-nul.bin" / std::string("\0x", 2), "file not found: " + (dir.path() / "ggml-nul.bin").string() + std::string("/\0x", 3)},
    };
    auto good = dir.copy(whisper_model("whisper-forced.bin"), "ggml-forced.bin");
    for (const Case& c : cases) {
        // A fresh worker for each file, so that its very first load is the malformed one.
        WorkerRun w;
        w.start(engine_library(), c.model.string());
        // Tried first while no engine is loaded and again below once the good one is, since both
        // situations must give the same text.
        auto switched = w.switch_model(engine_library(), c.model.string());
        ASSERT_FALSE(switched);
        EXPECT_EQ(switched.error(), c.error);
        EXPECT_TRUE(w.switch_model(engine_library(), good.string()));
        auto failed = w.switch_model(engine_library(), c.model.string());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), c.error);
        w.stop();
        auto states = w.states();
        ASSERT_GE(states.size(), 2u);
        EXPECT_EQ(states[1], "error: " + c.error) << c.model;
        EXPECT_EQ(states.back(), "ready") << c.model;  // still on the good model
    }
    // The error text alone would not show a loader that allocates first and fails afterwards.
    // 0x7fffffff values of four bytes would be about 8 GiB, and the peak would reveal it.
    EXPECT_LT(fixture::peak_memory_mib(), fixture::crafted_files_memory_mib);
}

}  // namespace
}  // namespace vl
