/*
 * Runs whole file jobs against a real engine library and a Whisper model and checks the events
 * that come out. JobRun.run sends a request through transcribe_file_job, insists on the same four
 * events for success and failure alike, and returns the parsed result payload. That payload
 * carries either the transcript as JSON text in "json" or a message in "error", with the other one
 * null. FixedLabeler takes the place of a speaker model where labels matter. The last tests use
 * files built to strain or crash the decoder, and each ends with an ordinary job to show that work
 * goes on.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio-util/decode.h"
#include "audio-util/resample.h"
#include "stt_support.h"
#include "tests/fixtures/audio/audio_fixtures.h"
#include "tests/fixtures/audio/crafted_files.h"

namespace vl {
namespace {
using namespace vl::test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A labeller that answers fixed segments (or an error) for the whole file.
class FixedLabeler : public SpeakerLabeler {
public:
    explicit FixedLabeler(Result<std::vector<SpeakerSegment>> answer) : answer_(std::move(answer)) {}
    Result<std::vector<SpeakerSegment>> diarize_clip(std::span<const float> samples) override {
        // Kept so a test can tell at which sample rate the labeller was fed.
        seen = samples.size();
        return answer_;
    }
    // File jobs label a whole clip at once through diarize_clip, so no live session is needed
    // here.
    std::unique_ptr<SessionSpeakerLabels> start_session(EventTarget&) override { return nullptr; }
    size_t seen = 0;

private:
    Result<std::vector<SpeakerSegment>> answer_;
};

// Its path is never opened: the factories in these tests ignore the choice and build a
// FixedLabeler. Setting it in a request is what asks for labels.
const SpeakerModelChoice some_model{SpeakerModelChoice::Kind::model, "speakers.onnx", {}, std::nullopt};

SpeechEngine load_engine(const std::string& library, const std::filesystem::path& model) {
    auto engine = load_speech_engine(library, model);
    // ASSERT macros work only in functions returning void, so a load failure is thrown; GoogleTest
    // reports the exception as a failed test.
    if (!engine) throw std::runtime_error(engine.error());
    return std::move(*engine);
}

// The job's events, with the result payload parsed.
struct JobRun {
    Recorder app;
    WorkerStatus status;
    SpeakerLabelerCache labelers;
    // Without a factory the job is meant for requests that name no speaker model.
    explicit JobRun(SpeakerLabelerFactory make = {}) : labelers(std::move(make)) {}

    nlohmann::ordered_json run(SpeechEngine& engine, TranscribeFile request) {
        transcribe_file_job(app, status, engine, labelers, request);
        auto events = app.all();
        // A wrong count is noted, and the early return keeps the indexing below within range. The
        // caller then gets a null value, for which empty() is true.
        EXPECT_EQ(events.size(), 4u);
        if (events.size() != 4u) return {};
        EXPECT_EQ(events[0].name + " " + events[0].payload, "file:start {\"id\":" + std::to_string(request.id) + "}");
        EXPECT_EQ(events[1].name + " " + events[1].payload, R"(stt:status {"state":"transcribing","message":null})");
        EXPECT_EQ(events[2].name, "file:result");
        EXPECT_EQ(events[3].name + " " + events[3].payload, R"(stt:status {"state":"ready","message":null})");
        // Clears the recorder so that the next job on this JobRun again starts from zero events.
        app.clear();
        // The ordered type keeps keys as they were written, which the key order check needs.
        return nlohmann::ordered_json::parse(events[2].payload);
    }
};

// Only id and path are filled in; tests set language, custom words or speaker model on the
// returned request.
TranscribeFile file_request(uint64_t id, const std::filesystem::path& path) {
    return TranscribeFile{id, path.string(), std::nullopt, {}, std::nullopt};
}

TEST(FileJob, EngineLibraryResultIsPassedOnByteForByte) {
    SpeechEngine engine = load_engine(engine_library(), engine_model("standard"));
    const auto& model = std::get<EngineModel>(engine);
    JobRun job;
    for (const char* name : {"speech.wav", "speech_44k_stereo.wav", "speech_48k_stereo.wav", "speech.mp3",
                             "speech.flac", "speech.ogg", "speech.m4a", "speech.mkv", "speech.mp4"}) {
        auto path = fixture::audio_fixture(name);
        auto result = job.run(engine, file_request(11, path));
        // Stops here if run() found the wrong events, since the checks below would only repeat
        // that failure.
        ASSERT_FALSE(result.empty()) << name;
        // Keys in declared order.
        std::vector<std::string> keys;
        for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "ok", "json", "error"}));
        EXPECT_EQ(result["ok"], true) << name << ": " << result.dump();
        EXPECT_TRUE(result["error"].is_null());
        // At the file's own rate, exactly as the engine wrote it.
        auto decoded = decode_audio_file(path);
        ASSERT_TRUE(decoded);
        // Calls the engine directly with the decoded samples and the file's own rate. Equal text
        // shows that the job neither resamples for this engine nor parses and rewrites its JSON.
        auto direct = transcribe_clip_json(model, decoded->samples.data(), decoded->samples.size(),
                                           int32_t(decoded->sample_rate), std::nullopt);
        ASSERT_TRUE(direct);
        EXPECT_EQ(result["json"].get<std::string>(), *direct) << name;
        EXPECT_THAT(*direct, HasSubstr(R"("text":"alpha bravo)"));
    }
}

TEST(FileJob, FailuresEndInOneFailedResult) {
    TempDir dir;
    auto garbled = dir.path() / "garbled.mp3";
    {
        // Makes the same 5000 bytes on each run: 0, 138, 25 and so on, going through all values
        // below 251 because 251 is prime. The inner scope closes the stream, so the bytes are on
        // disk before the job reads them.
        std::ofstream out(garbled, std::ios::binary);
        for (int i = 0; i < 5000; ++i) out.put(char((i * 7919) % 251));
    }
    auto missing = dir.path() / "missing.wav";
    SpeechEngine engine = load_engine(engine_library(), engine_model("standard"));
    SpeechEngine failing = load_engine(engine_library(), engine_model("fail-transcribe"));
    JobRun job;
    struct Case {
        // Points at one of the two engines above, which outlive the table.
        SpeechEngine* engine;
        TranscribeFile request;
        // Only the beginning is compared, as some messages go on with details from the system or
        // the decoder.
        std::string error_start;
    };
    // The audio is good here; the language alone makes the job fail, and the length argument keeps
    // the NUL in the string.
    TranscribeFile nul_language = file_request(4, fixture::audio_fixture("speech.wav"));
    nul_language.language = std::string("e\0n", 3);
    std::vector<Case> cases;
    cases.push_back({&engine, file_request(1, garbled), "unrecognized audio format: "});
    cases.push_back({&engine, file_request(2, missing), "cannot open " + missing.string() + ": "});
    cases.push_back({&engine, file_request(3, fixture::audio_fixture("video_only.mkv")), "the file contains no audio track"});
    cases.push_back({&engine, nul_language, "string contains an interior NUL byte"});
    cases.push_back({&failing, file_request(5, fixture::audio_fixture("speech.wav")),
                     "the model file asks to fail transcription"});
    for (Case& c : cases) {
        auto result = job.run(*c.engine, c.request);
        EXPECT_EQ(result["id"], c.request.id);
        EXPECT_EQ(result["ok"], false);
        // A failure leaves "json" null and a success leaves "error" null, so a reader can go by
        // either.
        EXPECT_TRUE(result["json"].is_null());
        EXPECT_THAT(result["error"].get<std::string>(), StartsWith(c.error_start)) << c.request.id;
    }
}

TEST(FileJob, WhisperResultHasWordsWithWidenedTimes) {
    TempDir dir;
    auto model = dir.copy(whisper_model("whisper-forced.bin"), "ggml-forced.bin");
    // The library argument is the same as for the other engine, so the model file decides which
    // kind of engine is loaded.
    SpeechEngine engine = load_engine(engine_library(), model);
    JobRun job;
    for (const char* name : {"speech.wav", "speech.flac", "speech_44k_stereo.wav"}) {
        auto result = job.run(engine, file_request(9, fixture::audio_fixture(name)));
        ASSERT_EQ(result["ok"], true) << result.dump();
        auto clips = nlohmann::json::parse(result["json"].get<std::string>());
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0]["text"], "The quick brown fox jumps over the lazy dog.");
        ASSERT_FALSE(clips[0]["words"].empty());
        for (const auto& w : clips[0]["words"]) {
            EXPECT_TRUE(w["start"].is_number() && w["end"].is_number()) << w.dump();
            // Casting to float and back changes nothing only if the number came from a float. 0.3
            // as a double would fail this, while 0.30000001192092896 passes.
            EXPECT_EQ(double(float(w["start"].get<double>())), w["start"].get<double>());  // single precision
        }
    }
}

TEST(FileJob, WhisperTimesAreWrittenFromSinglePrecision) {
    // 0.3f is not exactly 0.3, and widening it to double shows the difference:
    // 0.30000001192092896. NaN and infinity have no form in JSON, so both are written as null.
    WhisperResult result{"hi there", {{"hi", 0.3f, 1.0f}, {"there", std::numeric_limits<float>::quiet_NaN(), INFINITY}}};
    EXPECT_EQ(whisper_result_json(result),
              R"([{"text":"hi there","words":[{"end":1.0,"start":0.30000001192092896,"w":"hi"},{"end":null,"start":null,"w":"there"}]}])");
}

TEST(FileJob, SpeakerLabelsAndCustomWordsRewriteTheResult) {
    SpeechEngine engine = load_engine(engine_library(), engine_model("standard"));
    FixedLabeler* made = nullptr;
    // The end, 1 << 40, lies far beyond any clip used here, so the one segment covers each word
    // and all get speaker 2.
    Result<std::vector<SpeakerSegment>> answer = std::vector<SpeakerSegment>{{0, 1ull << 40, 2}};
    JobRun job([&](const SpeakerModelChoice&) {
        auto labeler = std::make_unique<FixedLabeler>(answer);
        // The labeller belongs to the cache inside job, so this pointer is good only while job
        // lives. Both captured variables are declared before job and so outlive it.
        made = labeler.get();
        return labeler;
    });
    TranscribeFile request = file_request(21, fixture::audio_fixture("speech_44k_stereo.wav"));
    request.speaker_model = some_model;
    // Differs from the engine's "alpha" only in case, so the replacement shows both in the clip's
    // text and in its word list.
    request.custom_words = std::vector<std::string>{"ALPHA"};
    auto result = job.run(engine, request);
    ASSERT_EQ(result["ok"], true);
    std::string text = result["json"];
    EXPECT_THAT(text, StartsWith(R"([{"language":null,"text":"ALPHA bravo)"));
    EXPECT_THAT(text, HasSubstr(R"("speaker":2,"start":)"));
    EXPECT_THAT(text, HasSubstr(R"("w":"ALPHA"})"));
    // The search starts at the "words" key because the text before it has spaces of its own.
    EXPECT_EQ(text.find(' ', text.find("words")), std::string::npos);  // compact
    ASSERT_NE(made, nullptr);
    auto decoded = decode_audio_file(fixture::audio_fixture("speech_44k_stereo.wav"));
    // The 44.1 kHz file is resampled for the labeller, though the engine gets it at its own rate.
    EXPECT_EQ(made->seen, resample_to_16k(decoded->samples, decoded->sample_rate).size());  // labelled at 16 kHz
}

TEST(FileJob, FailingLabelsLeaveTheEngineTextAsItWas) {
    SpeechEngine engine = load_engine(engine_library(), engine_model("standard"));
    JobRun job([](const SpeakerModelChoice&) {
        return std::make_unique<FixedLabeler>(fail("speaker worker exited"));
    });
    TranscribeFile request = file_request(22, fixture::audio_fixture("speech.wav"));
    request.speaker_model = some_model;
    testing::internal::CaptureStderr();
    auto result = job.run(engine, request);
    // A labeller failure goes to stderr only. The job still succeeds and its result does not
    // mention the labels.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[diar] file labels failed: speaker worker exited\n");
    // This request names no speaker model, so it gives the engine's own text to compare with. Only
    // "json" is compared, as the ids differ.
    auto plain = job.run(engine, file_request(23, fixture::audio_fixture("speech.wav")));
    EXPECT_EQ(result["json"], plain["json"]);
    EXPECT_THAT(result["json"].get<std::string>(), HasSubstr(R"("text":"alpha)"));
}

// Files from outside through the job, on both kinds of engine: each gives its text (or its
// transcript) promptly and in bounded memory, and the next job works.
TEST(FileJob, CraftedFilesGiveTheirTextAndTheNextJobWorks) {
    TempDir dir;
    const auto& d = dir.path();
    const fixture::CraftedFlac flac = fixture::write_crafted_flac(d);
    fixture::write_rf64_claiming(d / "bomb.wav", 40000, 384000, 10000);
    fixture::write_flac_claiming(fixture::audio_fixture("tone_192k.flac"), d / "long.flac", 40000);
    fixture::write_mp3_claiming(fixture::audio_fixture("speech.mp3"), d / "long.mp3", 40000);
    fixture::write_zero_tail_wav(d / "zero_tail.wav", 0.5, 256u << 20);
    // Opening a FIFO for reading normally waits for a writer, and none comes here. The job has to
    // see that it is not a regular file instead of blocking.
    ASSERT_EQ(::mkfifo((d / "fifo.wav").c_str(), 0600), 0);
    std::filesystem::create_directory(d / "folder.wav");
    // The byte E9 alone is not valid UTF-8, so this checks that a path is used as raw bytes. The
    // literal is split because the "ec" that follows would otherwise be read as more hex digits.
    auto latin1 = dir.copy(fixture::audio_fixture("speech.wav"), "sp\xe9" "ech.wav");

    SpeechEngine library = load_engine(engine_library(), engine_model("standard"));
    SpeechEngine whisper = load_engine(engine_library(), dir.copy(whisper_model("whisper-forced.bin"), "ggml-forced.bin"));
    JobRun job;
    struct Case {
        std::filesystem::path path;
        std::string error_start;  // empty: a transcript
        bool on_whisper = true;   // also through Whisper (a transcript there takes a while)
    };
    const Case cases[] = {
        {flac.rate_jump, fixture::unused_rate_text(1)},
        {flac.one_hz, fixture::unused_rate_text(1)},
        {flac.silence_655k, fixture::unused_rate_text(655350)},
        {d / "bomb.wav", "", false},
        {d / "long.flac", "", false},
        {d / "long.mp3", "", false},
        {d / "zero_tail.wav", "unrecognized audio format: "},
        {d / "fifo.wav", "cannot open " + (d / "fifo.wav").string() + ": not a regular file"},
        {d / "folder.wav", "cannot open " + (d / "folder.wav").string() + ": Is a directory"},
        {latin1, "", false},
    };
    // One JobRun serves both engines, so each file also tests that the one before it left the job
    // runner usable.
    for (SpeechEngine* engine : {&library, &whisper}) {
        uint64_t id = 0;
        for (const Case& c : cases) {
            // The rows marked false run on the engine library only; the rest, which all end in an
            // error, run on both.
            if (engine == &whisper && !c.on_whisper) continue;
            auto start = std::chrono::steady_clock::now();
            auto result = job.run(*engine, file_request(++id, c.path));
            if (c.error_start.empty()) {
                EXPECT_EQ(result["ok"], true) << c.path << ": " << result.dump();
            } else {
                // The time limit holds for refused files only, since a real transcript may take
                // longer.
                EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.path;
                EXPECT_EQ(result["ok"], false) << c.path;
                EXPECT_THAT(result["error"].get<std::string>(), StartsWith(c.error_start)) << c.path;
            }
        }
    }
    auto next = job.run(library, file_request(99, fixture::audio_fixture("speech.wav")));
    EXPECT_EQ(next["ok"], true) << next.dump();
    // Checked once after all the jobs, so it covers the worst of them.
    EXPECT_LT(fixture::peak_memory_mib(), fixture::crafted_files_memory_mib);
}

// Files that make FFmpeg hold gigabytes, and a decoder that crashes (the tests' build of the
// decoder crashes on a file named "decoder-crash..."), end in their decoder only: the job's
// result carries the file's text, as the Files view shows it, and the next job works.
TEST(FileJob, FilesThatAskForGigabytesOrCrashTheDecoderFailAndTheNextJobWorks) {
    // The skip leaves the test before any of the large files is written.
    if (fixture::address_sanitizer) GTEST_SKIP() << "the decoder's memory limit needs an uninstrumented build";
    TempDir dir;
    const fixture::CraftedHeaps heaps = fixture::write_crafted_heaps(dir.path());
    // The content is an ordinary speech file, so a failure here comes from the crash and not from
    // the audio.
    const auto crashing = dir.copy(fixture::audio_fixture("speech.wav"), "decoder-crash.wav");
    SpeechEngine library = load_engine(engine_library(), engine_model("standard"));
    JobRun job;
    struct Case {
        std::filesystem::path path;
        std::string error;
    };
    uint64_t id = 0;
    for (const Case& c : {
             Case{heaps.many_tracks_m4a, "decode error: the file asks for more memory than audio needs"},
             Case{heaps.id3_mp3, "unrecognized audio format: the file asks for more memory than audio needs"},
             Case{heaps.many_tracks_mkv, "unrecognized audio format: the file asks for more memory than audio needs"},
             Case{crashing, "decode error: the decoder ended by signal 11 (Segmentation fault)"},
         }) {
        auto result = job.run(library, file_request(++id, c.path));
        EXPECT_EQ(result["ok"], false) << c.path;
        // Reading a string from a null value would throw and end the loop, so a job that succeeded
        // by mistake shows its whole result in the message instead.
        const std::string error = result["error"].is_string() ? result["error"].get<std::string>() : result.dump();
        EXPECT_TRUE(fixture::answers_crafted_heap(c.error, error)) << c.path << ": " << error;
    }
    // Getting this far shows that the crash with signal 11 hit a separate process and not the one
    // running the jobs.
    auto next = job.run(library, file_request(99, fixture::audio_fixture("speech.wav")));
    EXPECT_EQ(next["ok"], true) << next.dump();
    // Looks at the child processes, where the decoding takes place, and not at this process.
    EXPECT_LT(fixture::peak_child_memory_mib(), 300);
}

}  // namespace
}  // namespace vl
