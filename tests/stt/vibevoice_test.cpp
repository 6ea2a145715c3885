// VibeVoice on the inference worker: file jobs and live sessions on the generated pack and the
// real runtimes, with their events and the dictation sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio-util/decode.h"
#include "audio-util/resample.h"
#include "stt_support.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/crafted_files.h"
#include "tests/vibevoice/vibevoice_support.h"

namespace vl::vibevoice_test {
namespace {
using namespace vl::test;
using ::testing::HasSubstr;

// The pack as the worker holds it, loaded once per test program.
std::shared_ptr<VibeVoiceSession> pack_session() {
    // If loading throws, the static stays uninitialized and the next call tries again. All tests
    // share this session, so what one job stores in it, such as its custom words, is still there
    // for the next.
    static std::shared_ptr<VibeVoiceSession> session = [] {
        auto loaded = load_vibevoice_pack(vv_pack / "vibevoice-manifest.json", runtime_dir, false);
        if (!loaded) throw std::runtime_error(loaded.error());
        return std::make_shared<VibeVoiceSession>(std::move(*loaded));
    }();
    return session;
}

// A private roaming folder whose settings file holds `custom_words`.
class SettingsFolder {
public:
    // Without words the file holds an empty object, so the key is absent rather than an empty
    // list.
    explicit SettingsFolder(std::optional<std::vector<std::string>> custom_words = std::nullopt) {
        fs::create_directories(dir_.path() / "com.olvenmark.stt");
        nlohmann::json settings = nlohmann::json::object();
        if (custom_words) settings["customWords"] = *custom_words;
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before any job can read it.
        std::ofstream(dir_.path() / "com.olvenmark.stt" / "settings.json") << settings.dump();
    }

private:
    TempDir dir_;
    // Must stay below `dir_`: its initializer reads the folder's path, and members are built in
    // the order they are declared. On destruction the variable goes first and the folder after it.
    ScopedEnv appdata_{"XDG_CONFIG_HOME", dir_.path().string()};
};

std::vector<nlohmann::json> payloads(const Recorder& app, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const Event& e : app.only({name})) out.push_back(nlohmann::json::parse(e.payload));
    return out;
}

// Samples at 24000 Hz that the file gives, resampled packet by packet as its decoding yields them.
size_t samples_at_24k(const fs::path& file) {
    std::optional<LinearResampler> resampler;
    std::vector<float> out;
    auto decoded = decode_audio_stream(file, [&](std::span<const float> mono, uint32_t rate) -> Result<> {
        // The rate is known only once the first packet arrives. The one resampler then serves all
        // the packets, because the count is compared exactly with the job's duration and must come
        // about in the same way.
        if (!resampler) resampler = make_resampler(rate, 24000);
        resample_linear(*resampler, mono, out);
        return {};
    });
    EXPECT_TRUE(decoded);
    return out.size();
}

TranscribeFile file_request(uint64_t id, const fs::path& path) {
    // The word "ignored" must not reach the model: the words come from the settings file, and the
    // first test checks that.
    return TranscribeFile{id, path.string(), "de", {}, std::vector<std::string>{"ignored"}};
}

TEST(VibeVoiceFile, OneClipOfTheFinalSegments) {
    SettingsFolder settings({{"Olvenmark", "Velloran"}});
    // The flag is false here, with which a live session is refused as too slow. File jobs run all
    // the same.
    SpeechEngine engine = VibeVoiceEngine{pack_session(), false};
    for (const char* name : {"speech.wav", "speech.mp3", "speech_44k_stereo.wav"}) {
        SCOPED_TRACE(name);
        const fs::path file = fixture::audio_fixture(name);
        Recorder app;
        WorkerStatus status;
        SpeakerLabelerCache labelers;
        transcribe_file_job(app, status, engine, labelers, file_request(21, file));

        // The settings file's words, not the request's.
        EXPECT_EQ(pack_session()->custom_words, "Olvenmark,Velloran");
        std::vector<std::string> names;
        // Folds runs of one name into a single entry, so the order can be compared although the
        // number of caption events varies. Start, status, caption, caption, result becomes start,
        // status, caption, result.
        for (const Event& e : app.all())
            if (names.empty() || names.back() != e.name) names.push_back(e.name);
        EXPECT_EQ(names, (std::vector<std::string>{"file:start", "stt:status", "file:vibevoice", "file:result",
                                                   "stt:status"}));
        EXPECT_EQ(app.lines({"stt:status"}), (std::vector<std::string>{R"(stt:status {"state":"transcribing","message":null})",
                                                                       R"(stt:status {"state":"ready","message":null})"}));

        std::vector<nlohmann::json> finals;
        size_t partials = 0;
        for (const nlohmann::json& p : payloads(app, "file:vibevoice")) {
            EXPECT_EQ(p["id"], 21);
            if (p["chunk"]["partial"] == true) ++partials;
            else finals.push_back(p["chunk"]);
        }
        EXPECT_GT(partials, 0u);
        // 7.8 s at 24000 Hz are about 187200 samples; two windows take 140800 and leave some 46400
        // for the third.
        ASSERT_EQ(finals.size(), 3u);  // about 7.8 s: windows of 70400, 70400 and the rest

        auto results = payloads(app, "file:result");
        ASSERT_EQ(results.size(), 1u);
        ASSERT_EQ(results[0]["ok"], true) << results[0].dump();
        const std::string json = results[0]["json"].get<std::string>();
        // Checks the raw text, since parsing would hide the order of the keys: they are sorted,
        // with "chunks" first in the clip and "end" first in the chunk.
        EXPECT_THAT(json, testing::StartsWith(R"([{"chunks":[{"end":)"));
        auto clips = nlohmann::json::parse(json);
        ASSERT_TRUE(clips.is_array());
        ASSERT_EQ(clips.size(), 1u);
        const nlohmann::json& clip = clips[0];
        EXPECT_EQ(clip["model"], "vibevoice");
        EXPECT_EQ(clip["timingQuality"], "chunk");
        // The stored chunks must equal the final events already sent, field by field; partials
        // don't get into the result.
        EXPECT_EQ(clip["chunks"], nlohmann::json(finals));
        EXPECT_EQ(clip["text"], " hello world. hello world. hello world.");  // the turns, labels left out
        // Exact equality works because both sides divide a whole number of samples by 24000. The
        // check below guards against both counts being wrong together.
        EXPECT_EQ(clip["duration"].get<double>(), double(samples_at_24k(file)) / 24000);
        EXPECT_NEAR(clip["duration"].get<double>(), 7.8, 0.1);
    }
}

TEST(VibeVoiceFile, RefusalsEndInOneFailedResult) {
    SpeechEngine engine = VibeVoiceEngine{pack_session(), true};
    const fs::path speech = fixture::audio_fixture("speech.wav");
    const std::string missing = "/nonexistent/speech.wav";
    TempDir dir;
    const fixture::CraftedFlac flac = fixture::write_crafted_flac(dir.path());
    struct Case {
        std::optional<std::vector<std::string>> custom_words;
        fs::path file;
        std::string error;
    };
    // The two words come to 4097 bytes once a comma joins them, the same length as the single word
    // that the live tests expect to be refused. The other cases fail on the file itself: a sample
    // rate that changes midway, a path that doesn't exist and a rate of 1 Hz.
    const Case cases[] = {
        {std::vector<std::string>{std::string(2048, 'a'), std::string(2048, 'b')}, speech, "too many custom words"},
        {std::nullopt, fixture::audio_fixture("rate_change.mp3"), "The audio sample rate changed inside this file."},
        {std::nullopt, missing, "cannot open " + missing + ": No such file or directory (os error 2)"},
        {std::nullopt, flac.one_hz, fixture::unused_rate_text(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        SettingsFolder settings(c.custom_words);
        Recorder app;
        WorkerStatus status;
        SpeakerLabelerCache labelers;
        transcribe_file_job(app, status, engine, labelers, file_request(5, c.file));
        auto results = payloads(app, "file:result");
        ASSERT_EQ(results.size(), 1u);
        // Compares the whole object, so a refusal must have a null `json` beside its error, and no
        // further fields.
        EXPECT_EQ(results[0], (nlohmann::json{{"id", 5}, {"ok", false}, {"json", nullptr}, {"error", c.error}}));
        EXPECT_EQ(app.all().front().name, "file:start");
        EXPECT_EQ(app.all().back().payload, R"({"state":"ready","message":null})");
        // Only the case with too many words uses this file: it has to be refused before the first
        // caption.
        if (c.file == speech) EXPECT_TRUE(app.only({"file:vibevoice"}).empty());
    }
}

// A file whose window at 8 s holds a NaN: the two windows before it are the result, its error
// says where the transcription stopped and why, and the next file is whole again.
TEST(VibeVoiceFile, ABadWindowKeepsTheWindowsBeforeIt) {
    SettingsFolder settings;
    SpeechEngine engine = VibeVoiceEngine{pack_session(), true};
    auto speech = decode_audio_file(fixture::audio_fixture("speech.wav"));
    ASSERT_TRUE(speech);
    std::vector<float> samples = speech->samples;
    samples.insert(samples.end(), speech->samples.begin(), speech->samples.end());
    // At 24000 Hz, 8 s is sample 192000. That lies beyond the 140800 samples of the first two
    // windows and before 211200, where the third ends. The speech is doubled to about 15.6 s so
    // that plenty of good audio follows the bad sample.
    samples[size_t(8 * speech->sample_rate)] = NAN;
    TempDir dir;
    const fs::path file = dir.path() / "nan-at-8s.wav";
    // Written as floats, since integer samples can't hold a NaN.
    ASSERT_TRUE(fixture::write_wav(file, samples, speech->sample_rate, 1, fixture::WavSample::f32));

    Recorder app;
    WorkerStatus status;
    SpeakerLabelerCache labelers;
    transcribe_file_job(app, status, engine, labelers, file_request(8, file));
    std::vector<nlohmann::json> finals;
    for (const nlohmann::json& p : payloads(app, "file:vibevoice"))
        if (p["chunk"]["partial"] == false) finals.push_back(p["chunk"]);
    ASSERT_EQ(finals.size(), 2u);  // windows of 70400 samples: up to 5.87 s

    auto results = payloads(app, "file:result");
    ASSERT_EQ(results.size(), 1u);
    // Part of the file counts as success: `ok` is true although `error` has a text, so a reader of
    // the result has to look at both.
    EXPECT_EQ(results[0]["ok"], true);
    // The two windows end at 140800 / 24000 = 5.87 s, and the message cuts that down to whole
    // seconds.
    EXPECT_EQ(results[0]["error"], "Transcribed up to 0:05. The rest of the file was not transcribed: audio contains "
                                   "non-finite samples");
    ASSERT_TRUE(results[0]["json"].is_string()) << results[0].dump();
    auto clips = nlohmann::json::parse(results[0]["json"].get<std::string>());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0]["chunks"], nlohmann::json(finals));
    EXPECT_EQ(clips[0]["text"], " hello world. hello world.");
    // The duration covers only what was transcribed, not the length of the file.
    EXPECT_EQ(clips[0]["duration"].get<double>(), 140800.0 / 24000);
    EXPECT_EQ(app.all().back().payload, R"({"state":"ready","message":null})");

    Recorder next;
    // Uses the same engine, status and labeler cache as the job that broke off, so anything it
    // left behind would spoil this text.
    transcribe_file_job(next, status, engine, labelers, file_request(9, fixture::audio_fixture("speech.wav")));
    auto whole = payloads(next, "file:result");
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0]["error"], nullptr);
    EXPECT_EQ(nlohmann::json::parse(whole[0]["json"].get<std::string>())[0]["text"],
              " hello world. hello world. hello world.");
}

// ---- Live sessions ---------------------------------------------------------------------------

// The espeak speech at 24000 Hz, in 160 ms chunks as the capture sends them.
std::vector<AudioChunk> speech_chunks() {
    auto decoded = decode_audio_file(fixture::audio_fixture("speech_22k.wav"));
    if (!decoded) throw std::runtime_error(decoded.error());
    LinearResampler resampler = make_resampler(decoded->sample_rate, 24000);
    std::vector<float> samples;
    resample_linear(resampler, decoded->samples, samples);
    // 3840 samples at 24000 Hz are 160 ms.
    return chunks_of(samples, 3840);
}

StartSession live_session(uint64_t id, std::vector<AudioChunk> chunks, bool dictation = false) {
    StartSession s;
    s.audio = audio_of(std::move(chunks));
    s.session_id = id;
    // Without dictation the field stays empty, and the session then never asks for a sink.
    if (dictation) s.dictation = DictationOptions{};
    return s;
}

// A worker whose engine is `engine`, serving these requests until they are done.
void run_worker(Recorder& app, VibeVoiceEngine engine, std::vector<StartSession> sessions,
                DictationStarter dictation = {}) {
    auto channel = make_channel<WorkerRequest>();
    for (StartSession& s : sessions) ASSERT_TRUE(channel.sender.send(WorkerRequest(std::move(s))));
    // Closes the channel while its requests are still queued. The loop works through them and then
    // ends; with the sender alive it would wait for more.
    channel.sender.reset();
    WorkerServices services;
    // Hands out the given engine whatever the paths are, which is why the /x/ paths below needn't
    // exist.
    services.load_engine = [engine](const std::string&, const std::string&) -> Result<SpeechEngine> {
        return SpeechEngine(engine);
    };
    services.start_dictation = std::move(dictation);
    inference_worker_loop(app, "/x/libparakeet.so", "/x/vibevoice-manifest.json", std::nullopt,
                          std::move(channel.receiver), std::make_shared<WorkerStatus>(),
                          std::make_shared<LiveAllowedFlag>(false), services);
}

// What a session that stops with `text` leaves: a notice, status "error", the crash event, then
// a worker ready for the next session.
std::vector<std::string> stopped_with(const std::string& text) {
    // The notice has one key, so plain json will do. The status needs `ordered_json`: plain json
    // sorts its keys and would put "message" before "state", and the lines are compared as text.
    return {R"(stt:status {"state":"listening","message":null})",
            "stt:notice " + nlohmann::json{{"message", text}}.dump(),
            "stt:status " + nlohmann::ordered_json{{"state", "error"}, {"message", text}}.dump(), "stt:session-crashed null",
            R"(stt:status {"state":"ready","message":null})"};
}

// Leaves out the captions, because the number of partials isn't fixed and these lines are compared
// exactly.
const std::vector<std::string> session_events = {"stt:status", "stt:notice", "stt:session-crashed",
                                                 "vibevoice:finished", "inject:error"};

// A recorder that runs `on_crash` on the worker thread when a session reports its crash, before
// the worker takes the next request: the user mends the cause there.
class CrashRecorder : public Recorder {
public:
    std::function<void()> on_crash;
    Result<> emit(std::string_view event, std::string payload_json) override {
        // Records first and calls back second. The recorder's lock is free again by then, so the
        // callback may read the events, the crash included.
        auto emitted = Recorder::emit(event, std::move(payload_json));
        if (event == "stt:session-crashed" && on_crash) on_crash();
        return emitted;
    }
};

// Whatever stopped a session, the next one starts and captions: the worker is "ready" again
// right after the failure, as a new Listen or hotkey press requires.
TEST(VibeVoiceLive, AFailedSessionLeavesTheWorkerReadyForTheNext) {
    std::vector<AudioChunk> broken = speech_chunks();
    broken.resize(5);
    // Sample 4 x 3840 + 100 = 15460, long before a first window of 70400 is full: the bad chunk
    // itself stops the session, not the transcription of a window.
    broken[4][100] = NAN;
    const std::vector<std::string> too_many_words = {std::string(4096, 'w') + "x"};
    struct Case {
        std::string name;
        std::optional<std::vector<std::string>> custom_words;  // in the settings for the first session
        std::vector<AudioChunk> first_chunks;
        bool dictation;
        std::string text;
    };
    const Case cases[] = {
        {"custom words over the limit", too_many_words, speech_chunks(), false, "too many custom words"},
        {"a NaN chunk", std::nullopt, broken, false, "audio contains non-finite samples"},
        {"a dictation sink that fails", std::nullopt, speech_chunks(), true, "no keyboard here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = std::make_unique<SettingsFolder>(c.custom_words);
        CrashRecorder app;
        // Captures the pointer by reference, so the repaired settings live on after the callback
        // and are in place when the second session starts.
        app.on_crash = [&settings] {
            settings.reset();  // its folder and environment go before the next one's
            settings = std::make_unique<SettingsFolder>();
        };
        int dictations = 0;
        auto log = std::make_shared<FakeSink::Log>();
        // The first start fails and later ones get a working sink. Only the dictation case comes
        // here, as the other sessions ask for none.
        DictationStarter sinks = [&](EventTarget& target, const DictationOptions& options) {
            if (dictations++ == 0) return Result<std::unique_ptr<DictationSink>>(fail("no keyboard here"));
            return fake_dictation(log)(target, options);
        };
        std::vector<StartSession> sessions;
        sessions.push_back(live_session(1, c.first_chunks, c.dictation));
        sessions.push_back(live_session(2, speech_chunks(), c.dictation));
        run_worker(app, VibeVoiceEngine{pack_session(), true}, std::move(sessions), sinks);

        // Loading appears once, although there are two sessions: the failure must not make the
        // worker load its engine again.
        std::vector<std::string> expected = {R"(stt:status {"state":"loading","message":null})",
                                             R"(stt:status {"state":"ready","message":null})"};
        for (const std::string& line : stopped_with(c.text)) expected.push_back(line);
        for (const char* line : {R"(stt:status {"state":"listening","message":null})",
                                 R"(vibevoice:finished {"sessionId":2})", R"(stt:status {"state":"ready","message":null})"})
            expected.push_back(line);
        EXPECT_EQ(app.lines(session_events), expected);
        size_t finals = 0;
        // Filters by session, so captions of the first session can't make up for missing ones of
        // the second.
        for (const nlohmann::json& p : payloads(app, "stt:vibevoice"))
            if (p["sessionId"] == 2 && p["chunk"]["partial"] == false) ++finals;
        EXPECT_EQ(finals, 3u) << "the next session captions all three windows";
        if (c.dictation) {
            // The second session's sink was closed properly; the first session never got one.
            EXPECT_EQ(log->calls.back(), "finish");
        }
    }
}

TEST(VibeVoiceLive, CaptionsInOrderThenFinished) {
    SettingsFolder settings;
    std::vector<AudioChunk> chunks = speech_chunks();
    chunks.insert(chunks.begin() + 3, AudioChunk{});  // feeds nothing
    std::vector<AudioChunk> broken(chunks.begin(), chunks.begin() + 5);
    // The copy has the empty chunk at index 3, so index 4 is the fourth piece of speech and has
    // samples to overwrite.
    broken[4][100] = NAN;

    Recorder app;
    std::vector<StartSession> sessions;
    sessions.push_back(live_session(42, chunks));
    // The broken session comes second, to show that a failure leaves the captions of the finished
    // one alone and adds none after its end.
    sessions.push_back(live_session(43, broken));
    run_worker(app, VibeVoiceEngine{pack_session(), true}, std::move(sessions));

    std::vector<std::string> expected = {R"(stt:status {"state":"loading","message":null})",
                                         R"(stt:status {"state":"ready","message":null})",
                                         R"(stt:status {"state":"listening","message":null})",
                                         R"(vibevoice:finished {"sessionId":42})",
                                         R"(stt:status {"state":"ready","message":null})"};
    for (const std::string& line : stopped_with("audio contains non-finite samples")) expected.push_back(line);
    EXPECT_EQ(app.lines(session_events), expected);

    // Every caption of session 42 comes before its end; partials grow into each window's final.
    auto all = app.all();
    auto finished = std::find_if(all.begin(), all.end(), [](const Event& e) { return e.name == "vibevoice:finished"; });
    std::vector<nlohmann::json> captions;
    for (auto it = all.begin(); it != finished; ++it)
        if (it->name == "stt:vibevoice") captions.push_back(nlohmann::json::parse(it->payload));
    EXPECT_TRUE(std::none_of(finished, all.end(), [](const Event& e) { return e.name == "stt:vibevoice"; }));
    // Has to come before the next check, which reads the event just before the end and needs one
    // to be there.
    ASSERT_FALSE(captions.empty());
    EXPECT_THAT(all[std::distance(all.begin(), finished) - 1].payload, HasSubstr(R"("partial":false)"));
    std::vector<std::string> finals;
    uint64_t seq = 0;
    for (const nlohmann::json& c : captions) {
        EXPECT_EQ(c["sessionId"], 42);
        const nlohmann::json& chunk = c["chunk"];
        // The partials of a window carry the number of the final they lead to, and only a final
        // moves it on: 0, 0, 0 (final), 1, 1 (final), 2 and so on.
        EXPECT_EQ(chunk["seq"], seq);
        if (chunk["partial"] == false) {
            finals.push_back(chunk["text"].get<std::string>() + " " + chunk["turns"].dump());
            ++seq;
        }
    }
    // The chunk's text carries the speaker label, while the turns keep speaker and text apart.
    const std::string final_text = R"( Speaker 1: hello world. [{"speaker":1,"text":" hello world."}])";
    EXPECT_EQ(finals, std::vector<std::string>(3, final_text));  // 7.8 s: three windows
    // At least one partial came besides the three finals.
    EXPECT_GT(captions.size(), finals.size());
}

TEST(VibeVoiceLive, DictationGetsTheTurnTextsAndOneInjectError) {
    SettingsFolder settings;
    struct Case {
        int failures;
        std::vector<std::string> inject_errors;
    };
    // 1000 is far more than the three pushes of a session, so all of them fail. Still only one
    // error is reported, and the session runs to its normal end.
    const Case cases[] = {
        {0, {}},
        {1000, {R"(inject:error {"message":"typing failed"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        auto log = std::make_shared<FakeSink::Log>();
        log->failures_left = c.failures;
        Recorder app;
        std::vector<StartSession> sessions;
        sessions.push_back(live_session(7, speech_chunks(), true));
        run_worker(app, VibeVoiceEngine{pack_session(), true}, std::move(sessions), fake_dictation(log));

        EXPECT_EQ(app.lines({"inject:error"}), c.inject_errors);
        EXPECT_EQ(app.lines({"vibevoice:finished"}), std::vector<std::string>{R"(vibevoice:finished {"sessionId":7})"});
        // Each window's final text, without its label, then the end of the dictation.
        std::vector<std::string> calls;
        for (int window = 0; window < 3; ++window) {
            calls.push_back("push: hello world.");
            // A failed push isn't followed by a flush, but the next window is pushed all the same.
            // That gives seven calls without failures and four with them.
            if (c.failures == 0) calls.push_back("flush");
        }
        calls.push_back("finish");
        EXPECT_EQ(log->calls, calls);
    }
}

TEST(VibeVoiceLive, RefusedAndStoppedSessions) {
    // A decoder whose every window ends inside a character: the first full window fails.
    std::optional<VibeVoiceSession> split = make_session(real_runtime(), decoder_file("split-utf8"));
    ASSERT_TRUE(split);
    // Shared, so that the test can look into the session after the worker is done with it.
    auto split_session = std::make_shared<VibeVoiceSession>(std::move(*split));
    // 79360 samples, then 4000: a step after 3840 of them fills the window and fails, so the
    // last 160 are never queued.
    std::vector<AudioChunk> up_to_the_window(20, AudioChunk(3968, 0.1f));
    up_to_the_window.push_back(AudioChunk(4000, 0.1f));

    const std::string four_kib_and_more = std::string(4096, 'w') + "x";
    struct Case {
        std::string name;
        VibeVoiceEngine engine;
        std::optional<std::vector<std::string>> custom_words;
        std::vector<AudioChunk> chunks;
        bool dictation;
        std::string text;
    };
    // Each case stops at a different point: the engine's flag, the settings, the start of the
    // dictation, and the decoding of a window. The two with no chunks show that the refusal
    // doesn't wait for audio.
    const Case cases[] = {
        {"too slow", {pack_session(), false}, std::nullopt, speech_chunks(), false, std::string(vibevoice_too_slow_text)},
        {"custom words", {pack_session(), true}, std::vector<std::string>{four_kib_and_more}, {}, false,
         "too many custom words"},
        {"no dictation", {pack_session(), true}, std::nullopt, {}, true, "no keyboard here"},
        {"pieces", {split_session, true}, std::nullopt, up_to_the_window, false, "model returned incomplete text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFolder settings(c.custom_words);
        Recorder app;
        std::vector<StartSession> sessions;
        sessions.push_back(live_session(9, c.chunks, c.dictation));
        // Fails for every caller, but only the case with `dictation` set gets this far, so the
        // message in the others must come from their own cause.
        run_worker(app, c.engine, std::move(sessions), [](EventTarget&, const DictationOptions&) {
            return Result<std::unique_ptr<DictationSink>>(fail("no keyboard here"));
        });
        std::vector<std::string> expected = {R"(stt:status {"state":"loading","message":null})",
                                             R"(stt:status {"state":"ready","message":null})"};
        for (const std::string& line : stopped_with(c.text)) expected.push_back(line);
        EXPECT_EQ(app.lines(session_events), expected);
    }
    // 79360 + 3840 = 83200. The failed window's samples stay in the queue, and the 160 left over
    // from the last chunk were not added.
    EXPECT_EQ(split_session->pending_samples.size(), 83200u);
}

}  // namespace
}  // namespace vl::vibevoice_test
