// The transcription step: windows, epochs, noise, generation limits and failures; and files
// fed packet by packet.
#include <cmath>

#include "vibevoice/file_feed.h"
#include "vibevoice_support.h"

namespace vl::test {
namespace {

// The text of the default decoder, made of four pieces: " Speaker", " 1:", " hello" and " world.".
const std::string answer = " Speaker 1: hello world.";

// Each variant is loaded once and kept for later tests. References stay valid as the map grows,
// since std::map does not move its elements. A load that failed stays empty and is not tried
// again.
std::optional<VibeVoiceSession>& session_on(const std::string& variant) {
    static std::map<std::string, std::optional<VibeVoiceSession>> sessions;
    auto [it, added] = sessions.try_emplace(variant);
    if (added) it->second = make_session(real_runtime(), decoder_file(variant));
    return it->second;
}

// Fresh means reset, not new: two calls with the same variant return the same object, and the
// second call clears what the first user queued.
VibeVoiceSession& fresh_session(const std::string& variant = "default") {
    VibeVoiceSession& s = *session_on(variant);
    EXPECT_TRUE(set_custom_words(s, ""));
    return s;
}

TEST(VibeVoiceStep, WindowsTakeWhatIsQueued) {
    struct Case {
        size_t queued;
        bool final;
        std::vector<double> ends;  // seconds, of each window's final segment
        size_t left;
    };
    // A step that is not final waits for 83200 samples, then takes 70400 and leaves 12800, so
    // 83199 yields nothing. A final step also takes what is left: 100000 gives one window of 70400
    // and one of 29600. With nothing queued it reports nothing.
    const Case cases[] = {
        {83199, false, {}, 83199},
        {83200, false, {70400 / 24000.0}, 12800},
        {100000, true, {70400 / 24000.0, 100000 / 24000.0}, 0},
        {0, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        VibeVoiceSession& s = fresh_session();
        queue(s, c.queued);
        Reports reports;
        ASSERT_TRUE(vibevoice_step(s, c.final, reports.callback()));
        auto finals = reports.finals();
        ASSERT_EQ(finals.size(), c.ends.size());
        double start = 0;
        for (size_t i = 0; i < finals.size(); ++i) {
            EXPECT_EQ(finals[i].seq, i);
            EXPECT_EQ(finals[i].epoch, 0u);
            EXPECT_DOUBLE_EQ(finals[i].start, start);
            EXPECT_DOUBLE_EQ(finals[i].end, c.ends[i]);
            EXPECT_EQ(finals[i].text, answer);
            EXPECT_EQ(finals[i].turns, (std::vector<TranscriptTurn>{{1, " hello world."}}));
            EXPECT_EQ(finals[i].timing_quality, "chunk");
            // Each window starts where the one before ended, so after the loop this is the total
            // audio transcribed, or 0 without windows.
            start = c.ends[i];
        }
        EXPECT_EQ(s.pending_samples.size(), c.left);
        EXPECT_EQ(s.next_seq, c.ends.size());
        EXPECT_DOUBLE_EQ(s.audio_seconds, start);
    }
}

TEST(VibeVoiceStep, PartialsGrowPieceByPieceAndTheSpeakerCarriesOver) {
    VibeVoiceSession& s = fresh_session();
    queue(s, 83200);
    Reports reports;
    ASSERT_TRUE(vibevoice_step(s, false, reports.callback()));
    std::vector<std::string> texts;
    for (const auto& seg : reports.segments) texts.push_back(seg.text);
    // One report for each of the four pieces, then the final one, which repeats the full text.
    // Text keeps the label, while the turns leave it out.
    EXPECT_EQ(texts, (std::vector<std::string>{" Speaker", " Speaker 1:", " Speaker 1: hello", answer, answer}));
    EXPECT_TRUE(reports.segments[0].turns.empty());  // an unfinished label alone
    EXPECT_EQ(reports.segments[2].turns, (std::vector<TranscriptTurn>{{1, " hello"}}));
    EXPECT_EQ(std::count_if(reports.segments.begin(), reports.segments.end(), [](auto& x) { return x.partial; }), 4);
    EXPECT_EQ(s.carried_speaker, 1u);
}

TEST(VibeVoiceStep, AWindowCutAtTheEpochsEndThenANewPrompt) {
    VibeVoiceSession& s = fresh_session();
    // Read right after the reset, when the context holds the prompt alone. The new epoch decodes
    // the same prompt again, so this number serves as the base for the check at the end.
    const uint64_t prompt_positions = s.text_decoder.next_pos();
    // An epoch holds 11520000 samples, 480 seconds. Moving the counter by hand leaves room for
    // 20000 without feeding eight minutes of audio. The total is not moved, so times still start
    // at 0.
    s.epoch_samples = 11520000 - 20000;
    // The first window is cut to 20000, though more is queued. The remaining 83200 are just enough
    // for one full window in the new epoch, which leaves 12800.
    queue(s, 20000 + 83200);
    Reports reports;
    ASSERT_TRUE(vibevoice_step(s, false, reports.callback()));
    auto finals = reports.finals();
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_EQ(finals[0].epoch, 0u);
    EXPECT_DOUBLE_EQ(finals[0].end, 20000 / 24000.0);
    EXPECT_EQ(finals[1].epoch, 1u);
    // Times run on across epochs, while epoch_samples starts again from zero.
    EXPECT_DOUBLE_EQ(finals[1].start, 20000 / 24000.0);
    EXPECT_EQ(s.epoch, 1u);
    EXPECT_EQ(s.epoch_samples, 70400u);
    EXPECT_EQ(s.pending_samples.size(), 12800u);
    // The context holds the prompt and the one window of the new epoch: 151646, 26 rows,
    // 151647, four pieces, 151665.
    EXPECT_EQ(s.text_decoder.next_pos(), prompt_positions + 1 + 26 + 1 + 4 + 1);
}

// Records the embedding rows given to the decoder.
struct EmbeddingWatch {
    // Static because the backend takes a plain function pointer, which can carry no state. It must
    // be cleared between runs.
    static inline std::vector<std::vector<float>> batches;
    static int32_t decode(llama_context* ctx, llama_batch batch) {
        // Token batches have no embeddings and pass through unrecorded. The rows, 1536 floats
        // each, are copied because the caller may reuse its buffer after the call.
        if (batch.embd) batches.emplace_back(batch.embd, batch.embd + size_t(batch.n_tokens) * 1536);
        // The real decoder still does the work, so generation goes on as usual.
        return real_runtime()->llama_decode(ctx, batch);
    }
};

TEST(VibeVoiceStep, EqualNoiseForEqualInput) {
    auto watched = bent_runtime([](LlmBackend& b) { b.llama_decode = EmbeddingWatch::decode; });
    // A session of its own, since the shared ones are built on the unchanged runtime.
    auto s = make_session(watched, decoder_file("default"));
    ASSERT_TRUE(s);
    std::vector<std::vector<float>> runs[2];
    for (auto& run : runs) {
        // The reset puts the noise state back to its start, which is what makes the second run
        // equal to the first.
        ASSERT_TRUE(set_custom_words(*s, "same words"));
        EmbeddingWatch::batches.clear();
        // The first window takes 70400 and leaves exactly the 83200 that a second one needs, so
        // two batches are recorded.
        queue(*s, 70400 + 83200);  // silence: the rows hold the noise alone
        ASSERT_TRUE(vibevoice_step(*s, false, [](const TranscriptSegment&) { return true; }));
        run = EmbeddingWatch::batches;
    }
    ASSERT_EQ(runs[0].size(), 2u);
    ASSERT_EQ(runs[0][0].size(), 26u * 1536u);
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_NE(runs[0][0], runs[0][1]);  // each window draws new noise
}

struct GenerationCase {
    std::string decoder;
    // The callback answers false from its first report, which cancels the transcription.
    bool cancel_first;
    // Reports before the final one, also counted when the step fails.
    size_t partials;
    std::string final_text;  // when the step succeeds
    std::string error;       // when it fails
};

void check_generation(const GenerationCase& c) {
    SCOPED_TRACE(c.decoder);
    VibeVoiceSession& s = fresh_session(c.decoder);
    queue(s, 83200);
    Reports reports;
    // The callback is made below, after the answer has been replaced.
    if (c.cancel_first) reports.answer = [](const TranscriptSegment&) { return false; };
    auto r = vibevoice_step(s, false, reports.callback());
    auto finals = reports.finals();
    EXPECT_EQ(reports.segments.size() - finals.size(), c.partials);
    if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(finals.size(), 1u);
        EXPECT_EQ(finals[0].text, c.final_text);
        EXPECT_EQ(s.next_seq, 1u);
        EXPECT_EQ(s.pending_samples.size(), 12800u);
    } else {
        EXPECT_EQ(r ? "stepped" : r.error(), c.error);
        EXPECT_TRUE(finals.empty());
        EXPECT_EQ(s.next_seq, 0u);
        EXPECT_EQ(s.pending_samples.size(), 83200u);  // the window stays queued
        // Canceling finishes the session. A failed generation does not, and its window is still
        // queued for another attempt.
        EXPECT_EQ(s.finished, c.cancel_first);
    }
}

// Four tokens make one answer, so 64 answers are 256 tokens, each with its own partial. Reaching
// the limit ends the window normally with the text so far, not with an error.
TEST(VibeVoiceStep, WithoutAStopTokenAt256Tokens) {
    std::string endless;
    for (int i = 0; i < 64; ++i) endless += answer;
    check_generation({"no-stop", false, 256, endless, ""});
}

TEST(VibeVoiceStep, GenerationEndsAndFailures) {
    // A stop token at once still gives a final segment, with empty text and no partials. Text that
    // ends inside a character fails after three partials. A cancel ends the step at the first.
    const GenerationCase cases[] = {
        {"stop-at-once", false, 0, "", ""},
        {"split-utf8", false, 3, "", "model returned incomplete text"},
        {"default", true, 1, "", "transcription canceled"},
    };
    // A failed assertion returns only from check_generation, so the remaining cases still run.
    for (const GenerationCase& c : cases) check_generation(c);
    VibeVoiceSession& at_once = fresh_session("stop-at-once");
    queue(at_once, 83200);
    Reports reports;
    ASSERT_TRUE(vibevoice_step(at_once, false, reports.callback()));
    ASSERT_EQ(reports.segments.size(), 1u);
    EXPECT_TRUE(reports.segments[0].turns.empty());

    // The partial texts leave out the last piece's incomplete character.
    VibeVoiceSession& split = fresh_session("split-utf8");
    queue(split, 83200);
    Reports split_reports;
    EXPECT_FALSE(vibevoice_step(split, false, split_reports.callback()));
    // The second and third texts are equal, since the last piece adds no complete character.
    ASSERT_EQ(split_reports.segments.size(), 3u);
    EXPECT_EQ(split_reports.segments[1].text, " Speaker 1: caf");
    EXPECT_EQ(split_reports.segments[2].text, " Speaker 1: caf");
}

TEST(VibeVoiceStep, FrontEndFaults) {
    const fs::path broken = vv_fixtures / "broken";
    struct Case {
        std::string file;
        std::string error;
    };
    for (const Case& c : {Case{"acoustic-wrong-shape.onnx", "wrong frontend output shape"},
                          Case{"acoustic-nan.onnx", "invalid embedding shape or non-finite value"}}) {
        // The front end is chosen when a session is made, so each broken model needs its own.
        auto s = make_session(real_runtime(), decoder_file("default"), broken, c.file);
        ASSERT_TRUE(s);
        queue(*s, 83200);
        auto r = vibevoice_step(*s, false, [](const TranscriptSegment&) { return true; });
        EXPECT_EQ(r ? "stepped" : r.error(), c.error);
        EXPECT_EQ(s->pending_samples.size(), 83200u);
    }
}

TEST(VibeVoiceFileFeed, PacketsAtTheFilesRate) {
    VibeVoiceSession& s = fresh_session();
    Reports reports;
    SegmentCallback callback = reports.callback();

    VibeVoiceFileFeed at48k(s, callback);
    std::vector<float> packet(9600, 0.25f);
    // 9600 samples at 48000 are 0.2 seconds, which become 4800 at the session's 24000.
    ASSERT_TRUE(feed_vibevoice_packet(at48k, packet, 48000));
    EXPECT_EQ(s.pending_samples.size(), 4800u);
    // The first packet fixes the rate for this feed. A packet at another rate is refused before
    // any of it is queued.
    EXPECT_EQ(feed_vibevoice_packet(at48k, packet, 44100).error(), "The audio sample rate changed inside this file.");
    EXPECT_EQ(s.pending_samples.size(), 4800u);

    ASSERT_TRUE(set_custom_words(s, ""));
    // A feed is tied to one rate, so the next file gets a new one along with the reset session.
    VibeVoiceFileFeed at24k(s, callback);
    std::vector<float> ramp(10000);
    // Neighbouring samples differ, so a lost, repeated or moved one would show. At 24000 the
    // packet must arrive unchanged.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / 10000.0f;
    ASSERT_TRUE(feed_vibevoice_packet(at24k, ramp, 24000));
    EXPECT_EQ(std::vector<float>(s.pending_samples.begin(), s.pending_samples.end()), ramp);

    // Samples 0 to 4 are finite, yet not even those are queued.
    ramp[5] = NAN;
    EXPECT_EQ(feed_vibevoice_packet(at24k, ramp, 24000).error(), "audio contains non-finite samples");
    EXPECT_EQ(s.pending_samples.size(), 10000u);
    s.finished = true;
    // The packet still contains the NaN, so this error also shows that a finished session is
    // noticed before the samples are checked.
    EXPECT_EQ(feed_vibevoice_packet(at24k, ramp, 24000).error(), "session already finished");

    ASSERT_TRUE(set_custom_words(s, ""));
    VibeVoiceFileFeed zero_rate(s, callback);
    EXPECT_FALSE(feed_vibevoice_packet(zero_rate, ramp, 0));
    // At most 10000 samples were queued at a time, far below the 83200 a window needs, so the
    // callback never ran.
    EXPECT_TRUE(reports.segments.empty());
}

// Pieces of 3840 samples, a step after each: 10000 samples go in as 3840, 3840 and 2320, and a
// failing step leaves the rest of the packet unfed.
TEST(VibeVoiceFileFeed, StepsAfterEachPieceAndStopsAtAFailure) {
    const SegmentCallback ignore = [](const TranscriptSegment&) { return true; };
    // The sizes lie on and around the piece limits. With 3840 the first step already has its
    // window, with 3841 it takes a second piece, 7680 is met exactly by two, and 10000 needs all
    // three.
    for (size_t window : {3840u, 3841u, 7680u, 10000u}) {
        SCOPED_TRACE(window);
        VibeVoiceSession& s = fresh_session("split-utf8");
        // Set after the reset, which would zero it. The window is then due as soon as the epoch's
        // remaining room is filled.
        s.epoch_samples = 11520000 - window;  // the epoch's last window: this long
        VibeVoiceFileFeed feed(s, ignore);
        auto r = feed_vibevoice_packet(feed, std::vector<float>(10000, 0.1f), 24000);
        EXPECT_EQ(r ? "fed" : r.error(), "model returned incomplete text");
        // The failed window stays queued, so the count tells how many pieces went in before the
        // stop: one, two or three.
        EXPECT_EQ(s.pending_samples.size(), window <= 3840 ? 3840u : window <= 7680 ? 7680u : 10000u);
    }
}

}  // namespace
}  // namespace vl::test
