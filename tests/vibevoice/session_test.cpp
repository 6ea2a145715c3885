// A session's custom words, prompt and speed check.
#include <cmath>

#include "vibevoice_support.h"

namespace vl::test {
namespace {

// One session is built on first use and shared by the tests below. Whatever a test leaves in it
// stays until set_custom_words or calibrate resets it.
VibeVoiceSession& shared_session() {
    static std::optional<VibeVoiceSession> session = make_session(real_runtime(), decoder_file("default"));
    return *session;
}

TEST(VibeVoiceSession, CustomWordsUpTo4096BytesWithoutNul) {
    VibeVoiceSession& s = shared_session();
    ASSERT_TRUE(set_custom_words(s, "alpha, beta"));
    const std::string at_limit(4096, 'w');
    struct Case {
        std::string words;
        bool accepted;
    };
    // The explicit lengths matter: built from a plain literal, the string would end at its first
    // NUL and the case would test nothing.
    const Case cases[] = {
        {at_limit, true},
        {at_limit + "w", false},
        {std::string("a\0b", 3), false},
        {std::string(1, '\0'), false},
    };
    for (const Case& c : cases) {
        // Words and queue are put in a known state for each case, because a refusal must leave
        // both untouched while an accepted change empties the queue. Queueing comes second, as
        // this call would clear it.
        ASSERT_TRUE(set_custom_words(s, "alpha, beta"));
        queue(s, 100);
        auto r = set_custom_words(s, c.words);
        if (c.accepted) {
            EXPECT_TRUE(r) << r.error();
            EXPECT_EQ(s.custom_words, c.words);
            EXPECT_TRUE(s.pending_samples.empty());
        } else {
            EXPECT_EQ(r ? "accepted" : r.error(), "too many custom words");
            EXPECT_EQ(s.custom_words, "alpha, beta");
            EXPECT_EQ(s.pending_samples.size(), 100u);
        }
    }
}

TEST(VibeVoiceSession, PromptBytes) {
    const std::string instruction =
        "You are a helpful assistant that transcribes audio input into text output. Please transcribe the "
        "following audios streamingly with these keys: speaker, content";
    // Guards the literal above, which is joined from two pieces where a space could easily be
    // lost.
    ASSERT_EQ(instruction.size(), 159u);
    EXPECT_EQ(vibevoice_prompt(""), instruction + "\n");
    // Words are trimmed at both ends, and if nothing remains the extra part is left out
    // altogether.
    EXPECT_EQ(vibevoice_prompt(" \t\n "), instruction + "\n");
    EXPECT_EQ(vibevoice_prompt("  Olvenmark, Velloran \n"), instruction + " and extra info: Olvenmark, Velloran\n");

    // The prefill decodes exactly the prompt's tokens, from an empty context.
    VibeVoiceSession& s = shared_session();
    ASSERT_TRUE(set_custom_words(s, "  Olvenmark  "));
    auto tokens = tokenize_prompt(s.text_decoder.model(), instruction + " and extra info: Olvenmark\n", false);
    ASSERT_TRUE(tokens);
    EXPECT_EQ(s.text_decoder.next_pos(), tokens->size());
}

TEST(VibeVoiceSession, ResetLeavesTheSameStateTwice) {
    VibeVoiceSession& s = shared_session();
    ASSERT_TRUE(set_custom_words(s, "x"));
    // Enough for one window, so the step moves the counters, the noise and the speaker off their
    // starting values. Without this the checks below could pass with no reset at all.
    queue(s, 83200);
    ASSERT_TRUE(vibevoice_step(s, false, [](const TranscriptSegment&) { return true; }));
    s.finished = true;
    // The second round resets a session that is already reset, which must change nothing.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(set_custom_words(s, "y"));
        EXPECT_TRUE(s.pending_samples.empty());
        EXPECT_EQ(s.next_seq, 0u);
        EXPECT_EQ(s.total_samples, 0u);
        EXPECT_EQ(s.epoch_samples, 0u);
        EXPECT_EQ(s.epoch, 0u);
        EXPECT_EQ(s.noise_state, 7u);
        EXPECT_FALSE(s.carried_speaker);
        EXPECT_FALSE(s.finished);
        EXPECT_EQ(s.audio_seconds, 0.0);
        EXPECT_EQ(s.compute_seconds, 0.0);
    }
}

TEST(VibeVoiceSession, CalibrationUsesTheLastTenSeconds) {
    VibeVoiceSession& s = shared_session();
    // One sample short of ten seconds at 24000 per second.
    EXPECT_EQ(calibrate(s, std::vector<float>(239999)).error(), "ten seconds of calibration audio required");

    std::vector<float> audio(300000, 0.01f);
    // The last 240000 of 300000 samples begin at index 60000, so this is the first one used and
    // must be refused.
    audio[60000] = NAN;
    EXPECT_EQ(calibrate(s, audio).error(), "audio contains non-finite samples");

    // A clock that moves one second per reading: every window takes one second.
    audio[60000] = 0.01f;
    // One place before the part that is used, so even an infinite sample is ignored.
    audio[59999] = INFINITY;
    double now = 0;
    s.clock = [&now] { return now += 1; };
    ASSERT_TRUE(set_custom_words(s, "words"));
    auto ratio = calibrate(s, audio);
    // The clock above refers to a local variable and the session outlives this test, so it is put
    // back before an assertion can return early.
    s.clock = steady_seconds;
    ASSERT_TRUE(ratio) << ratio.error();
    EXPECT_DOUBLE_EQ(*ratio, 4.0 / 10.0);  // windows of 70400, 70400, 70400 and 28800 samples
    // Calibration drops the words set just before it and leaves the session ready for new audio.
    EXPECT_TRUE(s.custom_words.empty());
    EXPECT_EQ(s.next_seq, 0u);
    EXPECT_FALSE(s.finished);
    EXPECT_TRUE(s.pending_samples.empty());
}

TEST(VibeVoiceSession, CalibratesOnThePacksRecording) {
    std::ifstream in(vv_pack / "calibration.f32", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This runs on the real clock, so the ratio varies with the machine and only its sign can be
    // checked.
    auto ratio = calibrate(shared_session(), f32_from_le_bytes(bytes));
    ASSERT_TRUE(ratio) << ratio.error();
    EXPECT_GT(*ratio, 0.0);
}

}  // namespace
}  // namespace vl::test
