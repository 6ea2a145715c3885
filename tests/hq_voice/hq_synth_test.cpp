/*
 * Checks the way from a sentence to samples: text is normalised, wrapped in language tags, turned
 * into ids, and run through the pack's models. Small generated models make the results
 * predictable, with a spoken length that follows from the number of characters. A voice style has
 * to be read into the engine before synthesis. Each synthesis that gets past the duration check
 * also moves the engine's noise state on, which the tests use to see how far a chunk got.
 */
#include "speak/hq_synth.h"

#include <gtest/gtest.h>

#include "hq_pack.h"
#include "tests/engines/few_cpus.h"

namespace {

using hq_test::make_pack;
using hq_test::PackModels;

TEST(HqSynth, NormalizesText) {
    // The order of steps shows in the results. Characters are decomposed first, then folded or
    // dropped, then spaces are tidied, and last a full stop is added if the text lacks an ending.
    // Closing quotes and brackets count as endings, as does the ideographic full stop, so "(a)"
    // stays as it is while "abc1" gains a stop. Text with nothing left stays empty and gets no
    // stop.
    const std::pair<const char*, const char*> cases[] = {
        {"Hello , world", "Hello, world."},
        {"Hello  , world", "Hello , world."},  // only the space next to the comma goes
        {"Hi ! Why ? So ; then : done", "Hi! Why? So; then: done."},
        {"don 't", "don't."},
        {"a\u2013b\u2014c", "a-b-c."},
        {"a\u2011b", "a\u2010b."},          // decomposed to U+2010 before the folds
        {"it\u00B4s", "it \u0301s."},        // decomposed to a space and a combining accent
        {"`a`", "'a'"},
        {"\u2018a\u2019", "'a'"},
        {"x_y", "x y."},
        {"a\uFF3Fb", "a b."},                // full-width low line becomes "_", then a space
        {"\uFF28\uFF49\uFF01", "Hi!"},
        {"\uFB01ne", "fine."},
        {"wait\u2026", "wait..."},
        {"[a]|b/c#d", "a b c d."},
        {"a\u2192b\u2190c", "a b c."},
        {"\u00A9x\\y", "xy."},
        {"me @ home", "me at home."},
        {"me@home", "me at home."},
        {"I \u2665 you \U0001F600", "I you."},
        {"\u2600sun\u2606\u2661", "sun."},
        {"say \u201Chi\u201D", "say \"hi\""},
        {"a \"\"\"\" b", "a \" b."},
        {"x''''", "x'"},
        {"a\u2028b\u0085c\td", "a b c d."},
        {"  spaced out \n", "spaced out."},
        {"\u7D42\u3002", "\u7D42\u3002"},
        {"\u300C\u306F\u300D", "\u300C\u306F\u300D"},
        {"(a)", "(a)"},
        {"\u00ABa\u00BB", "\u00ABa\u00BB"},
        {"abc1", "abc1."},
        {"", ""},
        {" \t\u3000", ""},
        {"\u2665", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(vl::normalize_hq_text(in), out) << in;
}

TEST(HqSynth, TokenIds) {
    // The table is indexed by code point, not by byte: 9 bytes of UTF-8 give 5 ids. Code 2 finds
    // the 5, and code 1 finds a stored -1; codes from 3 up lie past the table's end and give -1 as
    // well.
    EXPECT_EQ(vl::hq_token_ids({-1, -1, 5}, "\x01\x02\x03\u00E9\U0001F600"), (std::vector<int64_t>{-1, 5, -1, -1, -1}));
    EXPECT_TRUE(vl::hq_token_ids({1, 2}, "").empty());
}

// A loaded engine with the voice F1, in a scratch folder of its own. The folder is declared before
// the engine, so it is destroyed after it.
struct Voice {
    ScratchDir dir{"hq_voice"};
    vl::HqEngine engine;

    explicit Voice(const PackModels& models = {}) {
        make_pack(dir.path(), models);
        auto loaded = vl::load_hq_engine(dir.path(), 2);
        // An ASSERT macro returns from its function and cannot be used in a constructor, so a
        // failed load is recorded here and the engine stays default-made.
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        if (loaded) engine = std::move(*loaded);
        EXPECT_TRUE(vl::read_voice_style(engine, "F1").has_value());
    }
};

// The samples the voice speaks for `seconds`: 44100 × (seconds ÷ 1.05) in single precision.
uint64_t spoken_samples(float seconds) { return uint64_t(44100.0f * (seconds / 1.05f)); }

TEST(HqSynth, OneChunkEndToEnd) {
    Voice voice;
    // "<en>Hello.</en>": 15 characters, so the fixture predicts 15 × 0.08 s.
    auto samples = vl::synthesize_hq(voice.engine, "Hello", "en", "F1");
    ASSERT_TRUE(samples.has_value()) << samples.error();
    // 15 × 0.08 = 1.2 s, and 1.2 ÷ 1.05 × 44100 is 50400 samples. The exact result is a whole
    // number and the cast cuts fractions, so rounding can decide the last sample; the helper
    // therefore has to calculate in single precision too.
    const uint64_t expected = spoken_samples(15.0f * 0.08f);
    ASSERT_EQ(samples->size(), expected);  // the vocoder gave a whole number of 3072-sample frames, more than this
    // Makes sure that the case really tests the cut: a length that filled its last frame would
    // pass without any trimming.
    EXPECT_GT(expected % 3072, 0u);

    // Same text again: same length, other noise, other samples.
    auto again = vl::synthesize_hq(voice.engine, "Hello", "en", "F1");
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_EQ(again->size(), samples->size());
    EXPECT_NE(*again, *samples);

    // Text that normalises to nothing still speaks its tags: "<de></de>".
    auto tags_only = vl::synthesize_hq(voice.engine, " \u2665 ", "de", "F1");
    ASSERT_TRUE(tags_only.has_value()) << tags_only.error();
    // Four characters of opening tag and five of closing tag make the 9.
    EXPECT_EQ(tags_only->size(), spoken_samples(9.0f * 0.08f));
}

// A length of zero or NaN counts as silence, not as an error: the chunk succeeds with no samples.
TEST(HqSynth, SilentDurationsGiveNoAudioAfterEveryModel) {
    for (const char* model : {"duration_zero", "duration_nan"}) {
        SCOPED_TRACE(model);
        Voice voice({.duration_predictor = model});
        uint64_t expected_state = voice.engine.noise_state;
        // Moves a copy of the state on by the expected draw. If it matches the engine's state
        // afterwards, exactly one frame was drawn, so even a silent chunk gets a latent of at
        // least one frame.
        vl::gaussian_noise(expected_state, 144);  // one latent frame of 144 channels
        auto samples = vl::synthesize_hq(voice.engine, "Hello", "en", "F1");
        ASSERT_TRUE(samples.has_value()) << samples.error();
        EXPECT_TRUE(samples->empty());
        EXPECT_EQ(voice.engine.noise_state, expected_state);

        // The vocoder is reached: one without its output fails.
        Voice renamed({.duration_predictor = model, .vocoder = "vocoder_renamed"});
        auto failed = vl::synthesize_hq(renamed.engine, "Hello", "en", "F1");
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "no output named `wav_tts`");
    }
}

// Infinite and absurdly long durations must be refused before memory is sized from them:
// 1000000000 s would come to about 4.2 × 10^13 samples.
TEST(HqSynth, UnusableDurationsFailTheChunk) {
    const std::pair<const char*, const char*> cases[] = {
        {"duration_inf", "the voice predicted an unusable duration (inf s)"},
        {"duration_huge", "the voice predicted an unusable duration (1000000000 s)"},
    };
    for (auto [model, error] : cases) {
        SCOPED_TRACE(model);
        Voice voice({.duration_predictor = model});
        const uint64_t state = voice.engine.noise_state;
        auto samples = vl::synthesize_hq(voice.engine, "Hello", "en", "F1");
        ASSERT_FALSE(samples.has_value());
        EXPECT_EQ(samples.error(), error);
        EXPECT_EQ(voice.engine.noise_state, state);  // no noise was drawn
        // The voice stays usable for the next chunk.
        EXPECT_FALSE(vl::synthesize_hq(voice.engine, "Again", "en", "F1").has_value());
    }
}

TEST(HqSynth, ModelAndVoiceFaults) {
    struct Case {
        PackModels models;
        const char* voice;
        const char* error;
    };
    // The first two packs load without complaint and fail only when a model's output is looked at.
    // In the third, the pack does hold a file for M1, but Voice reads only F1, and synthesis does
    // not load a voice by itself.
    const Case cases[] = {
        {{.vocoder = "vocoder_renamed"}, "F1", "no output named `wav_tts`"},
        {{.text_encoder = "text_encoder_rank2"}, "F1", "the text encoder gave a text_emb of 2 dims"},
        {{}, "M1", "the voice M1 has not been loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Voice voice(c.models);
        auto samples = vl::synthesize_hq(voice.engine, "Hello", "en", c.voice);
        ASSERT_FALSE(samples.has_value());
        EXPECT_EQ(samples.error(), c.error);
    }
}

}  // namespace
