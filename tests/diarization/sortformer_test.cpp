// The streaming speaker model through the real ONNX Runtime, on the generated probe models.
#include "diarization/sortformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "tests/fixtures/audio/audio_fixtures.h"

using namespace vl::diar;
using diar_test::model_path;

namespace {

// ASSERT macros need a void function, so a failed load is recorded with EXPECT and then thrown,
// which ends the calling test before it can use a missing model.
SortformerModel load(const std::string& name) {
    auto model = load_sortformer_model(model_path(name));
    EXPECT_TRUE(model) << model.error();
    if (!model) throw std::runtime_error(model.error());
    return std::move(*model);
}

// A sine of `hz` for [from, to) seconds written into `out` (16 kHz).
void tone(std::vector<float>& out, double from, double to, double hz) {
    // Overwrites what was there instead of mixing, and stops at the end of `out`. The phase counts
    // from the start of the clip, not from `from`.
    for (size_t i = size_t(from * 16000); i < size_t(to * 16000) && i < out.size(); ++i)
        out[i] = float(0.3 * std::sin(2.0 * std::numbers::pi * hz * double(i) / 16000.0));
}

// 10 s: a low tone (slot 0) and a high tone (slot 1) taking turns, then 3 s of silence. The changes
// fall inside the live chunks (2.08 s each), where each chunk's post-processing sees both sides.
std::vector<float> alternating_tones() {
    std::vector<float> x(160000, 0.0f);
    tone(x, 0, 1, 400);
    tone(x, 1, 3, 3000);
    tone(x, 3, 5, 400);
    tone(x, 5, 7, 3000);
    return x;
}

// Where the probe's segments must lie for alternating_tones(): the truth widened by the pads.
const std::vector<SpeakerSegment> kTonesTruth{{0, 16000 + 1264, 0},
                                              {16000 - 3664, 48000 + 1264, 1},
                                              {48000 - 3664, 80000 + 1264, 0},
                                              {80000 - 3664, 112000 + 1264, 1}};

// Checks count, order and speaker exactly, and lets each end be off by one frame of 1280 samples.
// The ASSERT leaves just this helper, so the calling test goes on after a wrong count.
void expect_near_truth(const std::vector<SpeakerSegment>& got, const std::vector<SpeakerSegment>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].speaker, want[i].speaker);
        // Cast to signed before subtracting: a start one sample early would otherwise wrap to a
        // huge unsigned number.
        EXPECT_LE(std::llabs(int64_t(got[i].start) - int64_t(want[i].start)), 1280);
        EXPECT_LE(std::llabs(int64_t(got[i].end) - int64_t(want[i].end)), 1280);
    }
}

// Live pieces of one speaker that touch are one span.
std::vector<SpeakerSegment> join_touching(std::vector<SpeakerSegment> segments) {
    // Sorting by speaker first puts one speaker's pieces next to each other, so comparing a piece
    // with the last span written is enough.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return std::tie(a.speaker, a.start) < std::tie(b.speaker, b.start); });
    std::vector<SpeakerSegment> out;
    for (const auto& s : segments) {
        // Pieces that meet at one sample are joined too: 0 to 33280 and 33280 to 50000 become 0 to
        // 50000. The larger end is kept because a piece may end inside the span before it.
        if (!out.empty() && out.back().speaker == s.speaker && s.start <= out.back().end)
            out.back().end = std::max(out.back().end, s.end);
        else
            out.push_back(s);
    }
    // Back to order by start. A stable sort keeps the lower speaker first on equal starts, as the
    // first sort left them.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    return out;
}

// A copy of the cache, FIFO and silence statistics of a model, compared member by member with
// exact floats. Whether the cache predictions are present counts as well as their values.
struct Snapshot {
    Tensor3 spkcache, fifo, fifo_preds;
    std::optional<Tensor3> spkcache_preds;
    std::vector<float> silence;
    uint64_t silence_count;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const SortformerModel& m) {
    return {m.spkcache, m.fifo, m.fifo_preds, m.spkcache_preds, m.silence_emb_mean, m.silence_frame_count};
}

// Builds the input of one live step: 34560 samples give 217 feature frames, of which the first 216
// are copied. That is 27 output rows of 8 frames, 26 for the chunk and one of right context.
// Shorter input must still give at least 216 frames, or the copy would read past the features.
Tensor3 live_chunk(const SortformerModel& model, std::span<const float> samples) {
    auto features = compute_log_mel(model, samples);
    EXPECT_TRUE(features);
    Tensor3 chunk(1, 216, kMelBands);
    std::copy(features->row(0), features->row(0) + 216 * kMelBands, chunk.data.begin());
    return chunk;
}

}  // namespace

TEST(SortformerLoad, MetadataVariants) {
    struct Case {
        const char* file;
        uint64_t chunk_len, fifo_len, spkcache_len, right_context;
    };
    // The last case puts three lengths at exactly 4096, which is still accepted; 4097 is refused
    // in the next test.
    for (Case c : {Case{"probe.onnx", 124, 124, 188, 1}, Case{"meta_mixed.onnx", 30, 124, 188, 1},
                   Case{"meta_numbers.onnx", 124, 20, 40, 2}, Case{"meta_limit.onnx", 124, 4096, 4096, 4096}}) {
        SCOPED_TRACE(c.file);
        auto model = load(c.file);
        EXPECT_EQ(model.chunk_len, c.chunk_len);
        EXPECT_EQ(model.fifo_len, c.fifo_len);
        EXPECT_EQ(model.spkcache_len, c.spkcache_len);
        EXPECT_EQ(model.right_context, c.right_context);
        EXPECT_EQ(model.median_window, 11u);
        EXPECT_EQ(model.onset, 0.641f);
        EXPECT_EQ(model.min_duration_off, 0.296f);
        EXPECT_EQ(model.mel_filterbank.rows, 128u);
        EXPECT_EQ(model.spkcache.frames, 0u);
        EXPECT_FALSE(model.spkcache_preds);
    }
}

TEST(SortformerLoad, FailuresHaveTheirTexts) {
    auto missing = load_sortformer_model("/nonexistent/diar.onnx");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "speaker-label model failed to load: ONNX Runtime error: File at `/nonexistent/diar.onnx` does not exist");

    auto garbage = load_sortformer_model(model_path("not_a_model.onnx"));
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("speaker-label model failed to load: ONNX Runtime error: "))
        << garbage.error();

    // Values that would make the window and cache arithmetic run away are refused.
    auto context = load_sortformer_model(model_path("meta_huge_context.onnx"));
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error(),
              "speaker-label model failed to load: Model error: model metadata \"right_context\" is 4097, above the "
              "limit of 4096");
    auto cache = load_sortformer_model(model_path("meta_huge_cache.onnx"));
    // This value is the largest 64-bit unsigned number, so adding one to it would wrap to 0; the
    // limit has to be tested before any such sum.
    ASSERT_FALSE(cache);
    EXPECT_NE(cache.error().find("\"spkcache_len\" is 18446744073709551615"), std::string::npos);
}

TEST(SortformerStep, FirstStepsOfALiveStream) {
    auto model = load("probe.onnx");
    // Must come before the first step: it changes the chunk length from the 124 of the metadata to
    // 26 rows, which the 216-frame windows below are cut for.
    sortformer_live_begin(model);
    EXPECT_EQ(model.chunk_len, 26u);
    std::vector<float> x(34560 * 2, 0.0f);
    tone(x, 0, 4.32, 400);

    // The first step sends an empty cache and FIFO and takes the chunk rows from row 0.
    auto rows = sortformer_step(model, live_chunk(model, std::span(x).first(34560)), 216);
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->rows, 26u);
    ASSERT_EQ(rows->cols, 4u);
    for (size_t r = 0; r < 26; ++r) {
        EXPECT_GT(rows->at(r, 0), 0.9f) << r;
        EXPECT_LT(rows->at(r, 1), 0.1f) << r;
    }
    EXPECT_EQ(model.fifo.frames, 26u);
    EXPECT_EQ(model.fifo_preds.frames, 26u);

    // The second step: the probe predicts the FIFO frames again from their embeddings.
    auto second = sortformer_step(model, live_chunk(model, std::span(x).subspan(33280, 34560)), 216);
    ASSERT_TRUE(second) << second.error().text();
    // The second window starts at 33280 = 26 * 1280, so it reads again the last 1280 samples of
    // the first, which served there as right context. Both steps therefore return 26 new rows.
    EXPECT_EQ(second->rows, 26u);
    // 26 + 26 rows still fit the FIFO of 124, so nothing has to move to the speaker cache yet.
    EXPECT_EQ(model.fifo.frames, 52u);
    EXPECT_GT(model.fifo_preds.row(0)[0], 0.9f);
}

TEST(SortformerStep, FailuresLeaveTheStateUnchanged) {
    // A model that runs only on clip windows: build up state over a clip, then fail a live window.
    auto model = load("clip_window_only.onnx");
    // 25 s give 2501 feature frames, more than two chunks of 124 * 8 = 992, so rows leave the FIFO
    // and the cache is not empty when the failing step runs.
    std::vector<float> x(16000 * 25, 0.0f);
    tone(x, 0, 25, 400);
    auto clip = sortformer_diarize_clip(model, x);
    ASSERT_TRUE(clip) << clip.error().text();
    ASSERT_GT(model.spkcache.frames, 0u);
    // Taken after the clip, so the comparison covers a filled state; an empty one could hide a
    // step that clears it on failure.
    const auto before = snapshot(model);
    auto failed = sortformer_step(model, live_chunk(model, std::span(x).first(34560)), 216);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, DiarError::Kind::onnx);
    EXPECT_TRUE(failed.error().text().starts_with("ONNX Runtime error: ")) << failed.error().text();
    EXPECT_TRUE(snapshot(model) == before);

    struct Case {
        const char* file;
        const char* text;
        DiarError::Kind kind;
    };
    // The first two fail after the model has run, while its outputs are read. The third has no
    // expected text, and its kind alone is checked.
    for (Case c : {Case{"preds_double.onnx", "Model error: Failed to extract preds: the tensor holds float64 elements, not float32",
                        DiarError::Kind::model},
                   Case{"embs_int64.onnx", "Model error: Failed to extract embs: the tensor holds int64 elements, not float32",
                        DiarError::Kind::model},
                   Case{"no_embs_output.onnx", nullptr, DiarError::Kind::onnx}}) {
        SCOPED_TRACE(c.file);
        auto broken = load(c.file);
        sortformer_live_begin(broken);
        auto got = sortformer_step(broken, live_chunk(broken, std::span(x).first(34560)), 216);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        if (c.text) {
            EXPECT_EQ(got.error().text(), c.text);
        }
        // The predictions and embeddings are stored together or not at all: one bad output must
        // leave both queues empty.
        EXPECT_EQ(broken.fifo.frames, 0u);
        EXPECT_EQ(broken.fifo_preds.frames, 0u);
    }
}

TEST(SortformerClip, WindowsOfTenSecondsAndOfNothing) {
    auto model = load("probe.onnx");
    std::vector<float> x(160000, 0.0f);
    tone(x, 0, 10, 400);
    auto features = compute_log_mel(model, x);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->frames, 1001u);
    auto segments = sortformer_diarize_clip(model, x);
    ASSERT_TRUE(segments) << segments.error().text();
    // Two chunks: 124 rows, then 2 rows from 9 valid frames; the second step popped 124 frames.
    EXPECT_EQ(model.spkcache.frames, 124u);
    // The FIFO holds 124 rows, and 124 + 2 would exceed that, so the older 124 went to the cache,
    // which has room for 188.
    EXPECT_EQ(model.fifo.frames, 2u);
    ASSERT_EQ(segments->size(), 1u);
    // The 126 rows cover 161280 samples, already more than the clip's 160000 before any pad is
    // added.
    EXPECT_EQ((*segments)[0], (SpeakerSegment{0, 160000, 0}));  // the end pad is cut at the clip's end

    // An empty clip still has one feature frame and so one row. The FIFO then holds 1 row, not 2 +
    // 1, which shows that a clip starts from a cleared state.
    auto empty = sortformer_diarize_clip(model, std::span<const float>{});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(model.fifo.frames, 1u);
    EXPECT_EQ(model.chunk_len, 124u);
}

TEST(SortformerClip, AlternatingTonesGiveTwoSpeakers) {
    auto model = load("probe.onnx");
    auto segments = sortformer_diarize_clip(model, alternating_tones());
    ASSERT_TRUE(segments) << segments.error().text();
    expect_near_truth(*segments, kTonesTruth);
}

TEST(SortformerLive, AlternatingTonesInCapturedChunks) {
    auto model = load("probe.onnx");
    sortformer_live_begin(model);
    // One sample less than the 34560-sample window: the most audio that can wait without a step
    // running.
    EXPECT_EQ(sortformer_live_lag(model), 34559u);
    const auto x = alternating_tones();
    std::vector<SpeakerSegment> all;
    // Pushes of 160 ms don't line up with the 33280-sample hop, so samples have to be carried over
    // between calls. The last push is shorter: 160000 - 62 * 2560 = 1280.
    for (size_t at = 0; at < x.size(); at += 2560) {
        auto got = sortformer_live_push(model, std::span(x).subspan(at, std::min<size_t>(2560, x.size() - at)));
        ASSERT_TRUE(got) << got.error().text();
        for (const auto& s : *got) {
            EXPECT_LE(s.end, model.sample_offset) << "a segment past the audio its step covered";
            all.push_back(s);
        }
        // Every step consumed a hop; what stays is less than a window.
        EXPECT_LT(model.pending_samples.size(), 34560u);
    }
    // The fourth step covers samples 99840 to 134400. A fifth would need audio up to 133120 +
    // 34560 = 167680, so the last 26880 samples wait for the flush.
    EXPECT_EQ(model.sample_offset, 4u * 33280);
    auto last = sortformer_live_flush(model);
    ASSERT_TRUE(last) << last.error().text();
    all.insert(all.end(), last->begin(), last->end());
    EXPECT_EQ(model.sample_offset, 160000u);
    EXPECT_TRUE(model.pending_samples.empty());
    // A turn that crosses a step boundary arrives in pieces, so they are joined before the
    // comparison with whole turns.
    expect_near_truth(join_touching(all), kTonesTruth);

    // The first flush took the pending samples, so a second one has nothing left to label and
    // still succeeds.
    auto nothing = sortformer_live_flush(model);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

TEST(SortformerLive, SmallMemoriesCompressAndStillTellTheSpeakersApart) {
    struct Case {
        const char* file;
        uint64_t cache;
        uint64_t fifo;
    };
    // The four full steps alone make 4 * 26 = 104 rows, more than the 40 + 30 or 10 + 20 that
    // cache and FIFO can hold, so rows must be given up along the way.
    for (Case c : {Case{"small_memory.onnx", 40, 30}, Case{"tiny_cache.onnx", 10, 20}}) {
        SCOPED_TRACE(c.file);
        auto model = load(c.file);
        sortformer_live_begin(model);
        const auto x = alternating_tones();
        std::vector<SpeakerSegment> all;
        auto got = sortformer_live_push(model, x);
        ASSERT_TRUE(got) << got.error().text();
        all = *got;
        auto last = sortformer_live_flush(model);
        ASSERT_TRUE(last);
        all.insert(all.end(), last->begin(), last->end());
        // The cache must end up exactly full, with one prediction row for each cached row; the
        // FIFO may be partly filled.
        ASSERT_TRUE(model.spkcache_preds);
        EXPECT_EQ(model.spkcache.frames, c.cache);
        EXPECT_EQ(model.spkcache_preds->frames, c.cache);
        EXPECT_LE(model.fifo.frames, c.fifo);
        expect_near_truth(join_touching(all), kTonesTruth);
    }
}

TEST(SortformerClip, EspeakSpeechIsLabelledOnlyWhereSomeoneSpeaks) {
    auto samples = vl::fixture::read_f32_file(vl::fixture::audio_fixture("speech_16k.f32"));
    ASSERT_TRUE(samples) << samples.error();
    std::ifstream in(vl::fixture::audio_fixture("speech.json"));
    auto info = nlohmann::json::parse(in);
    std::vector<std::pair<uint64_t, uint64_t>> spoken;
    for (const auto& s : info["sentences"])
        spoken.emplace_back(uint64_t(s["start"].get<double>() * 16000), uint64_t(s["end"].get<double>() * 16000));

    auto model = load("probe.onnx");
    auto segments = sortformer_diarize_clip(model, *samples);
    ASSERT_TRUE(segments) << segments.error().text();
    // Without this, an empty result would pass the next loop without a single check.
    ASSERT_FALSE(segments->empty());
    for (const auto& s : *segments) {
        bool inside = false;
        // A segment must lie within one sentence, widened by its pad and one frame on each side;
        // one that bridges two sentences fails. The start allowance is added to the left side
        // because subtracting it from an early `from` would wrap below zero.
        for (auto [from, to] : spoken) inside |= s.start + 3664 + 1280 >= from && s.end <= to + 1264 + 1280;
        EXPECT_TRUE(inside) << "segment " << s.start << ".." << s.end << " of slot " << s.speaker;
    }
    // Both sentences carry the low-band slot.
    for (auto [from, to] : spoken) {
        bool covered = false;
        // Any overlap counts, even a short one: the segment begins before the sentence ends and
        // ends after it begins.
        for (const auto& s : *segments) covered |= s.speaker == 0 && s.start < to && s.end > from;
        EXPECT_TRUE(covered) << from << ".." << to;
    }
}
