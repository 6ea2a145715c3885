/*
 * Runs streaming speech sessions from queued audio to recorded output, on fixture engine models,
 * and checks what reaches the app, the speaker labels and the dictation sink. Each test loads a
 * model, builds its audio as chunks and hands both to `SessionRun::run`, which queues the chunks,
 * runs the session until the audio ends and leaves the results behind. The recorder, the sink's
 * log and the fake labels are compared only after that run has returned. Positions in the expected
 * values count samples, so one chunk of 2560 moves them by 2560.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stt_support.h"

namespace vl::streaming_test {
namespace {
using namespace vl::test;
using ::testing::HasSubstr;

// Members are destroyed in reverse order, so the model goes before this reference to its library.
// The model is optional so that the struct can exist before anything is loaded.
struct LoadedModel {
    std::shared_ptr<const EngineLibrary> library;
    std::optional<EngineModel> model;
};

LoadedModel load_model(const std::string& name) {
    LoadedModel out;
    auto library = open_engine_library(engine_library());
    // Throws rather than asserts, because gtest's ASSERT macros work only in functions that return
    // void.
    if (!library) throw std::runtime_error(library.error());
    out.library = *library;
    auto model = load_engine_model(out.library, engine_model(name));
    if (!model) throw std::runtime_error(model.error());
    out.model.emplace(std::move(*model));
    return out;
}

// Records what the session tells the speaker labels.
class FakeLabels : public SessionSpeakerLabels {
public:
    std::vector<std::string> calls;
    int polls = 0;
    void feed(const AudioChunk& chunk) override { fed += chunk.size(); }
    void text_emitted(uint64_t seq, uint64_t position) override {
        calls.push_back("text " + std::to_string(seq) + " at " + std::to_string(position));
    }
    void utterance_ended(uint64_t position) override { calls.push_back("eou at " + std::to_string(position)); }
    void poll() override { ++polls; }
    void finish() override { calls.push_back("finish"); }
    size_t fed = 0;
};

// One session over `chunks`, with the optional parts given.
struct SessionRun {
    Recorder app;
    WorkerStatus status;
    StreamTextState text_state;
    std::optional<std::chrono::steady_clock::time_point> last_text_time;
    bool injection_error_reported = false;

    // A failed ASSERT leaves only this function, not the calling test, which then compares an
    // empty recorder. Null pointers leave out the custom words, the sink or the labels. Only the
    // tests about timed flushes pass a clock.
    void run(const EngineModel& model, std::vector<AudioChunk> chunks, CustomWordStream* words = nullptr,
             DictationSink* sink = nullptr, SessionSpeakerLabels* labels = nullptr, SteadyClock now = {}) {
        auto stream = begin_stream(model, std::nullopt);
        ASSERT_TRUE(stream) << stream.error();
        Receiver<AudioChunk> audio = audio_of(std::move(chunks));
        StreamingSession session{app,  audio,  *stream, text_state, words, last_text_time, sink, injection_error_reported,
                                 status, labels, now};
        run_streaming_session(session);
        // Holds for the run with the failing engine too: the stream is finalized even when feeding
        // it stopped early.
        EXPECT_TRUE(stream->finalized);
    }
    std::vector<nlohmann::json> texts() const {
        std::vector<nlohmann::json> out;
        for (const Event& e : app.only({"stt:text"})) out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
};

// At 16 kHz a chunk of 2560 samples lasts 160 ms, the same step that the fake clock of the custom
// words test takes.
std::vector<AudioChunk> silence(size_t n) { return std::vector<AudioChunk>(n, AudioChunk(2560, 0.0f)); }
std::vector<AudioChunk> loud(size_t n) { return std::vector<AudioChunk>(n, AudioChunk(2560, 0.5f)); }
// Takes `a` by value, so appending changes a copy and the operands stay as they were.
std::vector<AudioChunk> operator+(std::vector<AudioChunk> a, const std::vector<AudioChunk>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StreamingSession, SeqCountsNonEmptyTextsAndEmptyUtteranceEndsCarryTheNext) {
    auto loaded = load_model("standard");
    SessionRun s;
    s.run(*loaded.model, chunks_of(engine_speech(), 2560));
    auto texts = s.texts();
    ASSERT_GE(texts.size(), 3u);
    uint64_t non_empty = 0;
    int empty_eou = 0;
    std::string joined;
    for (const auto& t : texts) {
        // The expected number is the count of non-empty texts so far. An empty utterance end shows
        // the number of the text to come without using it up: after texts 0 and 1 it carries 2,
        // and the next real text is 2 as well.
        EXPECT_EQ(t["seq"], non_empty) << t.dump();
        std::string text = t["text"];
        if (text.empty()) {
            EXPECT_TRUE(t["eou"].get<bool>()) << "an empty text is only sent for an utterance end";
            ++empty_eou;
        } else {
            ++non_empty;
        }
        joined += text;
    }
    EXPECT_GE(empty_eou, 2);  // one after each sentence
    EXPECT_THAT(joined, testing::StartsWith(" alpha bravo charlie delta"));
    EXPECT_TRUE(s.app.only({"stt:speaker", "stt:status"}).empty());
}

TEST(StreamingSession, CustomWordsFlushAfterAQuietSpellThenAtTheUtteranceEnd) {
    auto loaded = load_model("standard");
    SessionRun s;
    CustomWordStream words({"ALPHA"});
    FakeLabels labels;
    auto log = std::make_shared<FakeSink::Log>();
    FakeSink sink(log);
    int calls = 0;
    // Each reading is 160 ms later than the one before, so the quiet spell is measured without
    // waiting and the result doesn't depend on the machine's speed.
    SteadyClock clock = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(160) * ++calls; };
    s.run(*loaded.model, loud(1) + silence(6), &words, &sink, &labels, clock);
    // The space goes out at once, but the word behind it is held. The quiet spell releases it
    // before the utterance ends, so the end has no text left and goes out empty.
    EXPECT_EQ(s.app.lines({"stt:text"}), (std::vector<std::string>{
                                             R"(stt:text {"text":" ","eou":false,"seq":0})",
                                             R"(stt:text {"text":"ALPHA","eou":false,"seq":1})",
                                             R"(stt:text {"text":"","eou":true,"seq":2})"}));
    // The word leaves after four chunks (4 x 2560 = 10240), the loud one and three silent ones;
    // the utterance ends one chunk later at 12800. Its empty text makes no `text_emitted` call.
    EXPECT_EQ(labels.calls, (std::vector<std::string>{"text 0 at 2560", "text 1 at 10240", "eou at 12800", "finish"}));
    // One poll for each of the seven chunks, silent ones included.
    EXPECT_EQ(labels.polls, 7);
    EXPECT_EQ(labels.fed, 7u * 2560);
    // The empty text isn't pushed. One flush comes with the utterance end and one with the end of
    // the session; the run with the failing engine has no utterance end and logs just one.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"push: ", "push:ALPHA", "flush", "flush"}));
}

TEST(StreamingSession, ClockGoingBackwardsNeverFlushesByTime) {
    auto loaded = load_model("standard");
    SessionRun s;
    CustomWordStream words({"ALPHA"});
    int calls = 0;
    // Starts an hour in and loses a second per reading, so the time since the last text is never
    // positive.
    SteadyClock clock = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) - std::chrono::seconds(++calls); };
    s.run(*loaded.model, loud(1) + silence(6), &words, nullptr, nullptr, clock);
    // With no flush by time, the held word waits for the utterance end and shares its event: two
    // lines here, against three with a clock that advances.
    EXPECT_EQ(s.app.lines({"stt:text"}), (std::vector<std::string>{
                                             R"(stt:text {"text":" ","eou":false,"seq":0})",
                                             R"(stt:text {"text":"ALPHA","eou":true,"seq":1})"}));
}

TEST(StreamingSession, HeldWordWithoutFurtherChunksGoesOutAsTheTail) {
    auto loaded = load_model("standard");
    SessionRun s;
    CustomWordStream words({"ALPHA"});
    s.run(*loaded.model, loud(1), &words);
    // One chunk gives neither a quiet spell nor an utterance end. The end of the audio releases
    // the word, so `eou` stays false.
    EXPECT_EQ(s.app.lines({"stt:text"}), (std::vector<std::string>{
                                             R"(stt:text {"text":" ","eou":false,"seq":0})",
                                             R"(stt:text {"text":"ALPHA","eou":false,"seq":1})"}));
}

TEST(StreamingSession, EngineFailureAtTheThirdChunkStillSendsTheTail) {
    auto loaded = load_model("fail-feed-3");
    SessionRun s;
    CustomWordStream words({"ALPHA"});
    FakeLabels labels;
    auto log = std::make_shared<FakeSink::Log>();
    FakeSink sink(log);
    // Nine chunks are queued, but feeding stops at the third, so the last five loud ones must
    // leave no trace in the text.
    s.run(*loaded.model, loud(2) + silence(2) + loud(5), &words, &sink, &labels);
    const std::string error = "the model file asks to fail feed call 3";
    EXPECT_EQ(s.app.lines({"stt:status", "stt:notice"}),
              (std::vector<std::string>{R"(stt:status {"state":"error","message":")" + error + "\"}",
                                        R"(stt:notice {"message":")" + error + "\"}"}));
    // No chunk after the failure is fed; the held word, the flush and the labels still come.
    EXPECT_EQ(s.app.lines({"stt:text"}), (std::vector<std::string>{
                                             R"(stt:text {"text":" ","eou":false,"seq":0})",
                                             R"(stt:text {"text":"ALPHA","eou":false,"seq":1})"}));
    EXPECT_EQ(log->calls, (std::vector<std::string>{"push: ", "push:ALPHA", "flush"}));
    // The tail's position is 3 x 2560 = 7680: the chunk that the engine failed on still counts as
    // heard, and the labels were fed it too.
    EXPECT_EQ(labels.calls, (std::vector<std::string>{"text 0 at 2560", "text 1 at 7680", "finish"}));
    EXPECT_EQ(labels.fed, 3u * 2560);
}

TEST(StreamingSession, SilenceSendsNothing) {
    auto loaded = load_model("standard");
    SessionRun s;
    FakeLabels labels;
    // The last chunk holds no samples at all, which must pass without an event or an error, just
    // like silence.
    s.run(*loaded.model, silence(5) + std::vector<AudioChunk>{AudioChunk{}}, nullptr, nullptr, &labels);
    EXPECT_TRUE(s.app.all().empty());
    // The labels are finished even when the session had no text for them.
    EXPECT_EQ(labels.calls, (std::vector<std::string>{"finish"}));
}

TEST(StreamingSession, TagsAreRemovedAndInvalidUtf8Replaced) {
    for (const char* name : {"tags", "split-tags", "invalid-utf8"}) {
        auto loaded = load_model(name);
        SessionRun s;
        s.run(*loaded.model, chunks_of(engine_speech(), 2560));
        std::string joined;
        for (const auto& t : s.texts()) joined += t["text"].get<std::string>();
        EXPECT_THAT(joined, HasSubstr("alpha")) << name;
        EXPECT_EQ(joined.find('<'), std::string::npos) << name << ": " << joined;
        // These three bytes are U+FFFD, the replacement character, in UTF-8.
        if (std::string(name) == "invalid-utf8") EXPECT_THAT(joined, HasSubstr("\xEF\xBF\xBD"));
    }
}

TEST(StreamingSession, TypingFailuresAreReportedOnce) {
    auto loaded = load_model("standard");
    SessionRun s;
    auto log = std::make_shared<FakeSink::Log>();
    // More failures than the session has pushes, so every push fails and a second error event
    // would show up below.
    log->failures_left = 100;
    FakeSink sink(log);
    s.run(*loaded.model, chunks_of(engine_speech(), 2560), nullptr, &sink);
    EXPECT_EQ(s.app.lines({"inject:error"}), (std::vector<std::string>{R"(inject:error {"message":"typing failed"})"}));
    EXPECT_GE(s.texts().size(), 3u);  // the lines still go out
}

}  // namespace
}  // namespace vl::streaming_test
