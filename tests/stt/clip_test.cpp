/*
 * Drives the dictation path from captured chunks to emitted events with scripted engines, so that
 * cut points, numbering and event order can be checked exactly. The clip tests hand single buffers
 * to transcribe_clip_and_emit, which transcribes, corrects words, feeds the sink and emits
 * stt:text. The loop tests give run_dictation a whole channel and read back clip lengths and
 * status events. The hand-off tests cover the sending side, where the capture thread passes chunks
 * on and reports how it ended. A receive loop ends only when the sender is released, so the
 * draining tests release it first.
 */
#include <atomic>
#include <deque>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stt/whisper_engine.h"
#include "stt_support.h"

namespace vl {
namespace {
using namespace vl::test;
using ::testing::HasSubstr;

// A transcriber that answers from a script, one answer per clip, and notes each clip's length.
struct Script {
    // Must hold an answer for each clip that will be transcribed, since front() on an empty deque
    // is undefined. Spare answers do no harm.
    std::deque<Result<std::string>> answers;
    std::vector<size_t> lengths;
    ClipTranscriber transcriber() {
        // The lambda keeps a pointer to this Script, which must therefore stay in place and
        // outlive the transcriber.
        return [this](std::span<const float> samples) -> Result<std::string> {
            lengths.push_back(samples.size());
            Result<std::string> answer = std::move(answers.front());
            answers.pop_front();
            return answer;
        };
    }
};

TEST(ClipMode, EmptyAndFailingClipsKeepTheSequence) {
    Recorder app;
    Script script;
    // Only an answer with text left after trimming uses up a number. " first " becomes "first"
    // with seq 0, the blank answer (U+3000 is the ideographic space) and the failure emit nothing,
    // and "second" gets seq 1. So seq ends at 2 after four clips.
    script.answers = {" first ", "  \n\t\u3000", fail("no luck"), "second"};
    ClipContext context{app, script.transcriber(), nullptr, false};
    uint64_t seq = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4; ++i) {
        // Each clip has its own length, 100 to 103, so the recorded lengths also prove the order.
        std::vector<float> clip(100 + i, 0.5f);
        transcribe_clip_and_emit(context, clip, nullptr, seq);
        // The buffer is emptied whatever the outcome, failure included; otherwise old samples
        // would run into the next clip.
        EXPECT_TRUE(clip.empty());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[stt] chunk decode failed: no luck\n");
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(script.lengths, (std::vector<size_t>{100, 101, 102, 103}));
    EXPECT_EQ(app.lines({"stt:text"}), (std::vector<std::string>{
                                           R"(stt:text {"text":"first","eou":true,"seq":0})",
                                           R"(stt:text {"text":"second","eou":true,"seq":1})"}));
}

TEST(ClipMode, CustomWordsComeBeforeTheSinkAndTheEvent) {
    Recorder app;
    Script script;
    script.answers = {"open grafna now", "grafana", "kubernetis"};
    // The scripted answers are near misses: "grafna" lacks a letter, "kubernetis" has a wrong one
    // and "grafana" differs only in case. Each must come out in the listed spelling.
    CustomWords words({"Grafana", "Kubernetes"});
    ClipContext context{app, script.transcriber(), &words, false};
    auto log = std::make_shared<FakeSink::Log>();
    log->failures_left = 2;  // typing fails twice: one notice
    FakeSink sink(log);
    uint64_t seq = 0;
    for (int i = 0; i < 3; ++i) {
        std::vector<float> clip(10, 0.5f);
        transcribe_clip_and_emit(context, clip, &sink, seq);
    }
    // A failed push does not stop later ones from being tried, and the flush follows only the
    // third push, the first to succeed.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"push:open Grafana now", "push:Grafana", "push:Kubernetes", "flush"}));
    // The error line precedes the text with seq 0, so the sink is served before the event goes
    // out. All three texts are still emitted although typing failed for two.
    EXPECT_EQ(app.lines({"stt:text", "inject:error"}),
              (std::vector<std::string>{R"(inject:error {"message":"typing failed"})",
                                        R"(stt:text {"text":"open Grafana now","eou":true,"seq":0})",
                                        R"(stt:text {"text":"Grafana","eou":true,"seq":1})",
                                        R"(stt:text {"text":"Kubernetes","eou":true,"seq":2})"}));
}

// One chunk is 2560 samples, 0.16 seconds at 16 kHz.
std::vector<AudioChunk> silence(size_t n) { return std::vector<AudioChunk>(n, AudioChunk(2560, 0.0f)); }
std::vector<AudioChunk> loud(size_t n) { return std::vector<AudioChunk>(n, AudioChunk(2560, 0.5f)); }
std::vector<AudioChunk> operator+(std::vector<AudioChunk> a, const std::vector<AudioChunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> states_of(const Recorder& app) {
    std::vector<std::string> out;
    for (const Event& e : app.only({"stt:status"})) out.push_back(nlohmann::json::parse(e.payload)["state"]);
    return out;
}

TEST(ClipMode, ClipsAreCutAtPausesAndAfterFifteenSeconds) {
    Recorder app;
    WorkerStatus status;
    Script script;
    script.answers = {"a", "b", "c", "d"};
    // 10 quiet chunks before speech leave a pre-roll (trimmed to 8000 at 17920, then 3 more);
    // 8 quiet chunks after speech end the clip; 91 loud chunks pass 239999 samples; the audio
    // ends during speech.
    auto audio = silence(10) + loud(5) + silence(8) + silence(3) + loud(91) + loud(2) + silence(2);
    run_dictation(app, status, script.transcriber(), audio_of(audio), std::nullopt, std::nullopt, {});
    // First clip: 7 quiet chunks make 17920 samples, cut to 8000; 3 more give 15680, then 5 loud
    // and 8 quiet chunks bring it to 48960. Second: 3 quiet and 90 loud chunks are 238080 samples,
    // still under the limit, and the 91st loud one makes 240640. Third: the 4 chunks left when the
    // audio ends.
    EXPECT_EQ(script.lengths, (std::vector<size_t>{8000 + 3 * 2560 + 5 * 2560 + 8 * 2560,
                                                   3 * 2560 + 91 * 2560, 4 * 2560}));
    // Three clips but one "transcribing": it is shown for the clip left over when the audio ends,
    // not for clips cut while still listening.
    EXPECT_EQ(states_of(app), (std::vector<std::string>{"listening", "transcribing", "ready"}));
    EXPECT_EQ(app.only({"stt:text"}).size(), 3u);
}

TEST(ClipMode, SilenceNeverMakesAClipAndAQuietEndSendsNothing) {
    Recorder app;
    WorkerStatus status;
    Script script;
    // The empty chunk checks that a chunk without samples is taken as quiet too. The script has no
    // answers, so no clip may reach the transcriber.
    auto audio = silence(40) + std::vector<AudioChunk>{AudioChunk{}} + silence(3);
    auto nan = AudioChunk(2560, std::numeric_limits<float>::quiet_NaN());
    audio.push_back(nan);  // NaN never counts as speech
    run_dictation(app, status, script.transcriber(), audio_of(audio), std::nullopt, std::nullopt, {});
    EXPECT_TRUE(script.lengths.empty());
    EXPECT_EQ(states_of(app), (std::vector<std::string>{"listening", "ready"}));
}

TEST(ClipMode, PausesWithoutAudioCountAsQuiet) {
    Recorder app;
    WorkerStatus status;
    // Set on the dictation side and polled by the capture thread, hence atomic.
    std::atomic<bool> transcribed = false;
    std::vector<size_t> lengths;
    ClipTranscriber transcriber = [&](std::span<const float> samples) -> Result<std::string> {
        lengths.push_back(samples.size());
        transcribed = true;
        return std::string("a");
    };
    auto channel = make_channel<AudioChunk>();
    for (AudioChunk& c : loud(2)) (void)channel.sender.send(std::move(c));
    // No more audio arrives: eight empty waits end the clip; then the capture ends.
    std::thread capture([tx = std::move(channel.sender), &transcribed]() mutable {
        // Waits at most 6000 times 10 ms, about a minute, so a clip that is never cut fails the
        // test instead of hanging it.
        for (int i = 0; i < 6000 && !transcribed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tx.reset();
    });
    run_dictation(app, status, transcriber, std::move(channel.receiver), std::nullopt, std::nullopt, {});
    capture.join();
    // The empty waits count towards the pause but add no samples: the clip is just the two loud
    // chunks.
    EXPECT_EQ(lengths, (std::vector<size_t>{2 * 2560}));
    EXPECT_EQ(states_of(app), (std::vector<std::string>{"listening", "ready"}));
}

TEST(ClipMode, DictationSinkIsFinishedAndAFailedStartIsToldThenReady) {
    Recorder app;
    WorkerStatus status;
    Script script;
    script.answers = {"hello"};
    auto log = std::make_shared<FakeSink::Log>();
    run_dictation(app, status, script.transcriber(), audio_of(loud(3)), DictationOptions{}, std::nullopt,
                  fake_dictation(log));
    // The clip cut by the end of the audio is still pushed and flushed before the sink is
    // finished.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"push:hello", "flush", "finish"}));

    Recorder app2;
    // Stands for a sink that cannot start. The script's one answer is already used, so this
    // session must end without transcribing.
    DictationStarter broken = [](EventTarget&, const DictationOptions&) -> Result<std::unique_ptr<DictationSink>> {
        return fail("failed to start the translation thread: no threads");
    };
    run_dictation(app2, status, script.transcriber(), audio_of(loud(3)), DictationOptions{true, "de"}, std::nullopt,
                  broken);
    // No "listening" appears: the session stops at the failed start, tells the error as status and
    // as notice, then returns to ready so that a new session can begin.
    EXPECT_EQ(app2.lines({"stt:status", "stt:notice"}),
              (std::vector<std::string>{
                  R"(stt:status {"state":"error","message":"failed to start the translation thread: no threads"})",
                  R"(stt:notice {"message":"failed to start the translation thread: no threads"})",
                  R"(stt:status {"state":"ready","message":null})"}));
    EXPECT_EQ(status.get().state, "ready");
}

TEST(ClipMode, EngineLibraryClipsAndALanguageWithANul) {
    auto library = open_engine_library(engine_library());
    ASSERT_TRUE(library) << library.error();
    auto model = load_engine_model(*library, engine_model("standard"));
    ASSERT_TRUE(model) << model.error();
    Recorder app;
    std::optional<std::string> language;
    ClipContext context{app, engine_clip_transcriber(*model, language), nullptr, false};
    std::vector<float> clip = engine_speech();
    uint64_t seq = 0;
    transcribe_clip_and_emit(context, clip, nullptr, seq);
    ASSERT_EQ(seq, 1u);
    EXPECT_THAT(app.all()[0].payload, HasSubstr(R"({"text":"alpha bravo)"));

    // The explicit length keeps the NUL inside the string; without it the text would end after
    // "e". The transcriber built earlier sees this new value, so it refers to the variable, which
    // must outlive it.
    language = std::string("e\0n", 3);
    clip = engine_speech();
    testing::internal::CaptureStderr();
    transcribe_clip_and_emit(context, clip, nullptr, seq);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[stt] chunk decode failed: string contains an interior NUL byte\n");
    // The failed clip used no number.
    EXPECT_EQ(seq, 1u);
}

TEST(ClipMode, WhisperClipsThroughTheLoop) {
    auto context = load_whisper_context(whisper_model("whisper-forced.bin"));
    ASSERT_TRUE(context) << context.error();
    WhisperEngine engine{std::nullopt, *context, true};
    std::optional<std::string> language = "en";
    Recorder app;
    WorkerStatus status;
    auto speech = engine_speech();
    run_dictation(app, status, whisper_clip_transcriber(engine, language), audio_of(chunks_of(speech, 2560)),
                  std::nullopt, std::vector<std::string>{"QUICK"}, {});
    auto texts = app.lines({"stt:text"});
    ASSERT_FALSE(texts.empty());
    // The listed "QUICK" replaces the engine's "quick", so custom words also apply when given to
    // run_dictation.
    EXPECT_EQ(texts[0], R"(stt:text {"text":"The QUICK brown fox jumps over the lazy dog.","eou":true,"seq":0})");
}

TEST(CaptureHandOff, BoundedChannelRefusesThe65thChunk) {
    AudioChannel channel = make_audio_channel(true);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(send_capture_chunk(channel.sender, AudioChunk(3840, float(i))));
    // Nothing is receiving on this thread, so a send that waited for room would hang here. The
    // full channel must refuse at once.
    auto refused = send_capture_chunk(channel.sender, AudioChunk(3840, 64.0f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fell_behind_text);
    // Without this the loop below would wait for more after the last chunk.
    channel.sender.reset();
    // Each chunk's first sample is its index, so the loop proves that the order is kept and that
    // the refused chunk was not queued.
    int received = 0;
    while (auto chunk = channel.receiver.recv()) EXPECT_EQ((*chunk)[0], float(received++));
    EXPECT_EQ(received, 64);

    AudioChannel gone = make_audio_channel(true);
    gone.receiver.close();
    EXPECT_EQ(send_capture_chunk(gone.sender, AudioChunk(1)).error(), worker_stopped_text);
}

TEST(CaptureHandOff, UnboundedChannelNeverRefusesForSize) {
    AudioChannel channel = make_audio_channel(false);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(send_capture_chunk(channel.sender, AudioChunk(2560)));
    channel.receiver.close();
    EXPECT_EQ(send_capture_chunk(channel.sender, AudioChunk(1)).error(), worker_stopped_text);
}

TEST(CaptureHandOff, CaptureThreadReportsFailuresAndClosesTheChannel) {
    struct Case {
        std::string name;
        // Plays the device: it gets a send function for chunks and a started callback to call once
        // capture runs.
        CaptureRunner run;
        std::vector<std::string> events;
        std::vector<std::string> replies;  // "ok" or the error text
        size_t chunks;
        CaptureEnd end;
        bool worker_running = false;  // when the audio channel's receiver is gone
    };
    // Fails before calling started, so the single reply is the error itself.
    auto device_error = [](const auto&, const auto&) -> Result<> { return fail("no such device"); };
    auto stopped = [](const std::function<Result<>(AudioChunk)>& send, const std::function<void()>& started) -> Result<> {
        started();
        (void)send(AudioChunk(2560));
        (void)send(AudioChunk(100));  // the last, shorter chunk at the stop
        return {};
    };
    // Sends until a send is refused and returns that error, as a device loop does when its channel
    // closes.
    auto refused = [](const std::function<Result<>(AudioChunk)>& send, const std::function<void()>& started) -> Result<> {
        started();
        for (;;) {
            auto sent = send(AudioChunk(2560));
            if (!sent) return sent;
        }
    };
    const std::vector<Case> cases = {
        {"device", device_error,
         {R"(stt:notice {"message":"no such device"})", "stt:session-crashed null"},
         {"no such device"},
         0,
         CaptureEnd::failed},
        {"stop", stopped, {}, {"ok"}, 2, CaptureEnd::stopped},
        {"worker gone", refused,
         {R"(stt:notice {"message":"Speech worker stopped."})", "stt:session-crashed null"},
         {"ok", "Speech worker stopped."},
         0,
         CaptureEnd::failed},
        // The worker refused or ended the session and has told the user why: nothing more.
        {"session ended by the worker", refused, {}, {"ok", "Speech worker stopped."}, 0, CaptureEnd::ended_by_worker,
         true},
    };
    for (const Case& c : cases) {
        Recorder app;
        AudioChannel audio = make_audio_channel(false);
        // target() is non-null only when the function holds exactly this lambda type, which picks
        // the two rows built on refused. Closing comes before the thread starts, so the first send
        // already fails.
        if (c.run.target<decltype(refused)>()) audio.receiver.close();  // the worker let go of the session
        auto reply = make_channel<Result<>>();
        CaptureEnd end{};
        // Both senders move into the thread and on into capture_thread_main, so they are gone
        // after the join and the loops below can end. The join also makes it fine to read end.
        std::thread capture([&, sender = std::move(audio.sender), reply_sender = std::move(reply.sender)]() mutable {
            end = capture_thread_main(app, std::move(sender), std::move(reply_sender), c.run,
                                      [&] { return c.worker_running; });
        });
        capture.join();
        EXPECT_EQ(end, c.end) << c.name;
        EXPECT_EQ(app.lines({"stt:notice", "stt:session-crashed"}), c.events) << c.name;
        std::vector<std::string> replies;
        while (auto r = reply.receiver.recv()) replies.push_back(*r ? "ok" : r->error());
        EXPECT_EQ(replies, c.replies) << c.name;
        size_t chunks = 0;
        // A closed receiver tests false and is not read, so the refused rows count 0 chunks.
        if (audio.receiver)
            while (audio.receiver.recv()) ++chunks;  // ends: the sender was released
        EXPECT_EQ(chunks, c.chunks) << c.name;
    }
}

}  // namespace
}  // namespace vl
