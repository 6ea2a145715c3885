#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diarization/sortformer.h"

using namespace vl::diar;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Model outputs for one step with the model's current n and m: prediction rows are marked
// region * 100 + step + row / 1000 in column 3 (cache rows region 1, FIFO rows 2, chunk rows 3),
// so that tests can tell where a stored row came from. `frames` counts the chunk's output frames.
struct FakeOutputs {
    Tensor3 preds;
    Tensor3 embs;
};

FakeOutputs fake_outputs(const SortformerModel& model, size_t frames, int step) {
    const size_t n = model.spkcache.frames, m = model.fifo.frames;
    FakeOutputs out{Tensor3(1, n + m + frames, 4), Tensor3(1, frames, 512)};
    for (size_t r = 0; r < out.preds.frames; ++r) {
        const int region = r < n ? 1 : r < n + m ? 2 : 3;
        out.preds.row(r)[0] = 0.9f;  // speech: never silence
        out.preds.row(r)[3] = float(region * 100 + step) + float(r) / 1000.0f;
    }
    for (size_t r = 0; r < frames; ++r) out.embs.row(r)[0] = float(step * 1000 + int(r));
    return out;
}

Tensor3 slice_frames_for_test(const Tensor3& t, size_t from, size_t to) {
    Tensor3 out(1, to - from, t.width);
    std::copy(t.row(from), t.row(to), out.data.begin());
    return out;
}

Matrix run_step(SortformerModel& model, size_t valid_frames, int step) {
    const size_t k = (valid_frames + 7) / 8;
    auto outs = fake_outputs(model, k + 1, step);  // one frame more, as the right context gives
    return update_speaker_cache(model, outs.preds, outs.embs, model.spkcache.frames, model.fifo.frames, k);
}

void expect_consistent(const SortformerModel& model) {
    EXPECT_EQ(model.fifo.frames, model.fifo_preds.frames);
    if (model.spkcache_preds) {
        EXPECT_EQ(model.spkcache.frames, model.spkcache_preds->frames);
    }
    EXPECT_LE(model.fifo.frames, model.fifo_len);
    EXPECT_LE(model.spkcache.frames, model.spkcache_len);
}

// Steps with `valid_frames` each and checks the FIFO and cache sizes after every step.
struct Sizes {
    size_t fifo, cache;
    bool cache_preds;
};

void check_sequence(SortformerModel& model, size_t valid_frames, size_t rows, const std::vector<Sizes>& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(run_step(model, valid_frames, int(i + 1)).rows, rows);
        EXPECT_EQ(model.fifo.frames, want[i].fifo);
        EXPECT_EQ(model.spkcache.frames, want[i].cache);
        EXPECT_EQ(model.spkcache_preds.has_value(), want[i].cache_preds);
        expect_consistent(model);
    }
}

}  // namespace

TEST(StreamingState, LiveSequenceWithChunksOf26) {
    SortformerModel model;
    model.chunk_len = 26;
    check_sequence(model, 216, 26,
                   {{26, 0, false}, {52, 0, false}, {78, 0, false}, {104, 0, false}, {26, 104, false},
                    {52, 104, false}, {78, 104, false}, {104, 104, false}, {26, 188, true}, {52, 188, true},
                    {78, 188, true}, {104, 188, true}, {26, 188, true}});
}

TEST(StreamingState, ClipSequenceWithChunksOf124) {
    SortformerModel model;
    model.chunk_len = 124;
    check_sequence(model, 1000, 124,
                   {{124, 0, false}, {123, 125, false}, {123, 188, true}, {123, 188, true}, {123, 188, true}});
    // The chunk's predictions are returned in time order; the right-context row is not.
    auto outs = fake_outputs(model, 126, 9);
    auto rows = update_speaker_cache(model, outs.preds, outs.embs, 188, 123, 125);
    ASSERT_EQ(rows.rows, 124u);
    EXPECT_FLOAT_EQ(rows.at(0, 3), 309.0f + float(188 + 123) / 1000.0f);
    EXPECT_FLOAT_EQ(rows.at(123, 3), 309.0f + float(188 + 123 + 123) / 1000.0f);
}

TEST(StreamingState, FirstStepEmptyStepAndPopBounds) {
    SortformerModel model;
    model.chunk_len = 26;
    model.fifo_len = 52;
    auto first = run_step(model, 216, 1);
    ASSERT_EQ(model.fifo_preds.frames, 26u);
    for (size_t r = 0; r < 26; ++r) EXPECT_EQ(model.fifo_preds.row(r)[3], first.at(r, 3));

    // No valid frames: nothing joins the FIFO, but its predictions are replaced by fresh ones.
    auto none = run_step(model, 0, 2);
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(model.fifo.frames, 26u);
    EXPECT_FLOAT_EQ(model.fifo_preds.row(0)[3], 202.0f);

    // Exactly fifo_len frames pop nothing.
    run_step(model, 216, 3);
    EXPECT_EQ(model.fifo.frames, 52u);
    EXPECT_EQ(model.spkcache.frames, 0u);

    // A pop takes at least chunk_len frames, but never more than the whole FIFO.
    SortformerModel small;
    small.chunk_len = 26;
    small.fifo_len = 10;
    run_step(small, 216, 1);
    EXPECT_EQ(small.fifo.frames, 0u);
    EXPECT_EQ(small.spkcache.frames, 26u);
}

TEST(StreamingState, CacheBelow16KeepsTheFirstFramesWithThisStepsPredictions) {
    SortformerModel model;
    model.chunk_len = 8;
    model.fifo_len = 8;
    model.spkcache_len = 10;
    run_step(model, 64, 1);
    run_step(model, 64, 2);
    ASSERT_EQ(model.spkcache.frames, 8u);
    EXPECT_FALSE(model.spkcache_preds);
    run_step(model, 64, 3);
    ASSERT_TRUE(model.spkcache_preds);
    ASSERT_EQ(model.spkcache.frames, 10u);
    ASSERT_EQ(model.spkcache_preds->frames, 10u);
    // Rows 0..7: step 3's predictions for the 8 cache frames; rows 8..9: its fresh FIFO rows.
    for (size_t r = 0; r < 8; ++r) EXPECT_FLOAT_EQ(model.spkcache_preds->row(r)[3], 103.0f + float(r) / 1000.0f);
    EXPECT_FLOAT_EQ(model.spkcache_preds->row(8)[3], 203.008f);
    EXPECT_FLOAT_EQ(model.spkcache_preds->row(9)[3], 203.009f);
    // Embeddings: the 8 popped at step 2 (made at step 1), then the first two popped now.
    EXPECT_EQ(model.spkcache.row(0)[0], 1000.0f);
    EXPECT_EQ(model.spkcache.row(8)[0], 2000.0f);
    EXPECT_EQ(model.spkcache.row(9)[0], 2001.0f);
}

TEST(StreamingState, SilenceProfileIsARunningMeanOfFramesBelowPointTwo) {
    SortformerModel model;
    Tensor3 embs(1, 4, 512), preds(1, 4, 4);
    for (size_t i = 0; i < 4; ++i)
        for (size_t k = 0; k < 512; ++k) embs.row(i)[k] = float(i * 10 + 1) + float(k);
    preds.row(0)[0] = 0.2f;                          // exactly 0.2: not silence
    preds.row(1)[1] = 0.05f;                         // silence
    preds.row(2)[0] = std::numeric_limits<float>::quiet_NaN();  // NaN sum: not silence
    preds.row(3)[2] = 0.1f;                          // silence
    update_silence_profile(model, slice_frames_for_test(embs, 0, 2), slice_frames_for_test(preds, 0, 2));
    EXPECT_EQ(model.silence_frame_count, 1u);
    EXPECT_EQ(model.silence_emb_mean[0], 11.0f);
    EXPECT_EQ(model.silence_emb_mean[511], 11.0f + 511.0f);
    update_silence_profile(model, slice_frames_for_test(embs, 2, 4), slice_frames_for_test(preds, 2, 4));
    EXPECT_EQ(model.silence_frame_count, 2u);
    EXPECT_EQ(model.silence_emb_mean[0], (11.0f + 31.0f) / 2.0f);
}

TEST(BoostTopScores, RanksPerColumnWithTiesToTheEarlierFrame) {
    Matrix s(4, 4);
    const float col0[] = {1.0f, 3.0f, 3.0f, kNegInf};
    const float col1[] = {kNegInf, kNegInf, 0.5f, 0.2f};
    for (size_t i = 0; i < 4; ++i) {
        s.at(i, 0) = col0[i];
        s.at(i, 1) = col1[i];
    }
    auto b = boost_top_scores(s, 1, 2.0f);
    EXPECT_FLOAT_EQ(b.at(1, 0), 3.0f + 1.3862944f);
    EXPECT_EQ(b.at(2, 0), 3.0f);
    EXPECT_FLOAT_EQ(b.at(2, 1), 0.5f + 1.3862944f);
    // Columns of equal zeros: the first frame wins.
    EXPECT_FLOAT_EQ(b.at(0, 2), 1.3862944f);
    EXPECT_EQ(b.at(1, 2), 0.0f);
    // A -inf in the top places uses one up and stays -inf.
    auto c = boost_top_scores(s, 3, 1.0f);
    EXPECT_EQ(c.at(0, 1), kNegInf);
    EXPECT_FLOAT_EQ(c.at(3, 1), 0.2f + 0.6931472f);
    auto d = boost_top_scores(s, 10, 1.0f);
    EXPECT_EQ(d.at(3, 0), kNegInf);
}

namespace {

// A cache of `frames` frames whose embeddings carry frame index + 1 in element 0.
SortformerModel cache_model(size_t frames, size_t capacity) {
    SortformerModel model;
    model.spkcache_len = capacity;
    model.spkcache = Tensor3(1, frames, 512);
    model.spkcache_preds = Tensor3(1, frames, 4);
    for (size_t i = 0; i < frames; ++i) model.spkcache.row(i)[0] = float(i + 1);
    return model;
}

// Element 0 of every slot's embedding: the frame index + 1, or the silence mean's value.
std::vector<float> slots(const SortformerModel& model) {
    std::vector<float> out;
    for (size_t c = 0; c < model.spkcache.frames; ++c) out.push_back(model.spkcache.row(c)[0]);
    return out;
}

}  // namespace

TEST(CompressSpeakerCache, SelectsPerSpeakerWithSilenceSlots) {
    auto model = cache_model(24, 20);  // G 2: strong 1, weak 3, min_pos 1
    model.silence_emb_mean.assign(512, -7.0f);
    for (size_t i = 0; i < 10; ++i) model.spkcache_preds->row(i)[0] = i == 4 ? 0.95f : 0.9f;
    for (size_t i = 10; i < 16; ++i) model.spkcache_preds->row(i)[1] = 0.99f;
    compress_speaker_cache(model);
    const float s = -7.0f;
    const std::vector<float> want{1, 2, 5, s, s, s, 11, 12, 13, 14, 15, s, s, s, s, s, s, s, s, s};
    EXPECT_EQ(slots(model), want);
    ASSERT_EQ(model.spkcache_preds->frames, 20u);
    EXPECT_EQ(model.spkcache_preds->row(2)[0], 0.95f);
    EXPECT_EQ(model.spkcache_preds->row(6)[1], 0.99f);
    for (size_t c : {3, 4, 5, 19}) {
        for (size_t j = 0; j < 4; ++j) EXPECT_EQ(model.spkcache_preds->row(c)[j], 0.0f) << "slot " << c;
    }
}

TEST(CompressSpeakerCache, SharedFramesSentinelsAndTheSmallQuotas) {
    // One frame spoken by two speakers fills a slot for each; the slots nothing won come last,
    // filled with the silence mean (zeros before any silence frame was seen).
    auto model = cache_model(21, 20);
    model.spkcache_preds->row(0)[0] = 0.9f;
    model.spkcache_preds->row(0)[1] = 0.9f;
    compress_speaker_cache(model);
    std::vector<float> want(20, 0.0f);
    want[0] = 1;
    want[4] = 1;
    EXPECT_EQ(slots(model), want);

    // 16 to 19 frames of capacity: min_pos 0 masks every speech frame (no score is positive).
    auto masked = cache_model(20, 16);
    for (size_t i = 0; i < 20; ++i) masked.spkcache_preds->row(i)[i % 4] = 1.0f;
    masked.silence_emb_mean.assign(512, 3.0f);
    compress_speaker_cache(masked);
    EXPECT_EQ(slots(masked), std::vector<float>(16, 3.0f));

    // Without predictions nothing happens.
    auto untouched = cache_model(30, 20);
    untouched.spkcache_preds.reset();
    compress_speaker_cache(untouched);
    EXPECT_EQ(untouched.spkcache.frames, 30u);
}
