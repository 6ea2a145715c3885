/*
 * Checks the steps that turn per-frame speaker probabilities into sample spans: seconds to
 * samples, a median filter along each column, and two thresholds with padding, gap closing and a
 * minimum length. Inputs are small matrices with one row per frame and four speaker columns, so no
 * model is loaded. A frame stands for 1280 samples, and a run of frames [a, b) becomes a * 1280 -
 * 3664 to b * 1280 + 1264, with the start held at 0. Filter and thresholds are tested apart,
 * without feeding one into the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "diarization/sortformer.h"

using namespace vl::diar;

namespace {

// A T x 4 matrix with column `speaker` at 1.0 on the listed frames, everything else 0.
Matrix column(size_t frames, size_t speaker, std::initializer_list<std::pair<size_t, size_t>> runs) {
    Matrix m(frames, 4);
    for (auto [from, to] : runs)
        for (size_t t = from; t < to; ++t) m.at(t, speaker) = 1.0f;
    return m;
}

std::vector<float> col(const Matrix& m, size_t c) {
    std::vector<float> out;
    for (size_t t = 0; t < m.rows; ++t) out.push_back(m.at(t, c));
    return out;
}

// The expected numbers below are written out for these default values, so changing a default means
// working them out again.
const SegmentParams defaults{};

}  // namespace

TEST(SecondsToSamples, TruncatesTheFloatProduct) {
    EXPECT_EQ(seconds_to_samples(0.229f), 3664u);
    EXPECT_EQ(seconds_to_samples(0.079f), 1264u);
    // 0.511 has no exact float; the product lands just under 8176 and truncates to 8175, where
    // rounding would give 8176.
    EXPECT_EQ(seconds_to_samples(0.511f), 8175u);
    EXPECT_EQ(seconds_to_samples(0.296f), 4736u);
    // Converting a negative, NaN or infinite float straight to an unsigned integer is undefined in
    // C++, so these inputs have fixed results of their own.
    EXPECT_EQ(seconds_to_samples(-1.0f), 0u);
    EXPECT_EQ(seconds_to_samples(std::numeric_limits<float>::quiet_NaN()), 0u);
    EXPECT_EQ(seconds_to_samples(std::numeric_limits<float>::infinity()), std::numeric_limits<uint64_t>::max());
}

TEST(MedianFilter, WindowsAndEnds) {
    EXPECT_EQ(median_filter_probs(Matrix(0, 4), 11).rows, 0u);

    Matrix ramp(7, 4);
    // Not a ramp in order: the values are 0, 5, 3, 1, 6, 4, 2 sevenths, all different, so a filter
    // that moved or replaced one would show.
    for (size_t t = 0; t < 7; ++t) ramp.at(t, 2) = float((t * 5) % 7) / 7.0f;
    EXPECT_EQ(median_filter_probs(ramp, 0), ramp);
    EXPECT_EQ(median_filter_probs(ramp, 1), ramp);
    // An even window acts as the next odd one, since 10 / 2 and 11 / 2 both give 5 frames on
    // either side.
    EXPECT_EQ(median_filter_probs(ramp, 10), median_filter_probs(ramp, 11));

    // Runs of five vanish, runs of six away from the ends survive unchanged.
    auto five = median_filter_probs(column(30, 1, {{10, 15}}), 11);
    for (float v : col(five, 1)) EXPECT_EQ(v, 0.0f);
    // The median of 11 values is the sixth, so six ones are needed. Frame 10 sees frames 5 to 15
    // with six ones and stays 1; frame 9 sees 4 to 14 with five and stays 0.
    auto six = column(30, 1, {{10, 16}});
    EXPECT_EQ(median_filter_probs(six, 11), six);

    // Frame 0 sees frames 0..5 (upper middle of six), frame 1 sees 0..6.
    auto head = median_filter_probs(column(20, 0, {{0, 3}}), 11);
    // Frame 0 has three zeros and three ones, so index 3 of the sorted six is a one. Frame 1 has
    // four zeros among seven, so index 3 is a zero.
    EXPECT_EQ(head.at(0, 0), 1.0f);
    EXPECT_EQ(head.at(1, 0), 0.0f);

    // The input is read, never the values already filtered; a NaN does not break the filter.
    Matrix with_nan(5, 4);
    with_nan.at(2, 3) = std::numeric_limits<float>::quiet_NaN();
    auto filtered = median_filter_probs(with_nan, 3);
    // With a window of 3, frame 0 sees just frames 0 and 1, so the NaN at frame 2 must leave it
    // alone.
    EXPECT_EQ(filtered.at(0, 3), 0.0f);
    EXPECT_EQ(filtered.rows, 5u);
}

TEST(ProbsToSegments, LengthsPadsAndGaps) {
    struct Case {
        const char* what;
        std::vector<std::pair<size_t, size_t>> runs;  // [open frame, close frame)
        size_t frames;
        std::vector<std::pair<uint64_t, uint64_t>> want;
    };
    // Lengths are judged after padding: 3 * 1280 + 3664 + 1264 = 8768 is kept, 2 * 1280 + 4928 =
    // 7488 is dropped. From frame 0 the start pad is lost, so it takes six frames (8944) and five
    // (7664) fall short. Gaps are also measured between padded ends: 7 frames leave 8960 - 4928 =
    // 4032 samples, under the 4736 of 0.296 s, and are closed; 8 frames leave 5312 and stay.
    const std::vector<Case> cases{
        {"b - a = 3 is kept (8768 samples)", {{5, 8}}, 20, {{5 * 1280 - 3664, 8 * 1280 + 1264}}},
        {"b - a = 2 is dropped (7488 samples)", {{5, 7}}, 20, {}},
        {"from frame 0, b = 6 is kept", {{0, 6}}, 20, {{0, 6 * 1280 + 1264}}},
        {"from frame 0, b = 5 is dropped", {{0, 5}}, 20, {}},
        {"a gap of 7 frames is closed", {{3, 8}, {15, 20}}, 30, {{3 * 1280 - 3664, 20 * 1280 + 1264}}},
        {"a gap of 8 frames stays",
         {{3, 8}, {16, 21}},
         30,
         {{3 * 1280 - 3664, 8 * 1280 + 1264}, {16 * 1280 - 3664, 21 * 1280 + 1264}}},
        {"still open after the last frame", {{4, 10}}, 10, {{4 * 1280 - 3664, 10 * 1280 + 1264}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Matrix m(c.frames, 4);
        for (auto [a, b] : c.runs)
            for (size_t t = a; t < b; ++t) m.at(t, 2) = 0.9f;
        auto got = probs_to_segments(defaults, m);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].first);
            EXPECT_EQ(got[i].end, c.want[i].second);
            EXPECT_EQ(got[i].speaker, 2u);
        }
    }
    EXPECT_TRUE(probs_to_segments(defaults, Matrix(0, 4)).empty());
}

TEST(ProbsToSegments, ThresholdsAreInclusiveAtOnsetAndExclusiveAtOffset) {
    Matrix m(30, 4);
    // These values hold an open span but can't open one, so after frame 20 closes it the rest of
    // the column adds no second segment.
    for (size_t t = 5; t < 30; ++t) m.at(t, 0) = 0.561f;  // at offset: stays open
    m.at(5, 0) = 0.641f;                                 // at onset: opens
    m.at(20, 0) = 0.5609f;                                // below offset: closes
    m.at(22, 0) = std::numeric_limits<float>::quiet_NaN();  // neither opens nor closes
    auto got = probs_to_segments(defaults, m);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].start, 5u * 1280 - 3664);
    EXPECT_EQ(got[0].end, 20u * 1280 + 1264);

    // A frame that opens is not tested against the offset, nor a closing frame against the onset.
    Matrix flip(20, 4);
    flip.at(3, 1) = 0.7f;
    // 0.6 lies between the two thresholds: too low to open, high enough to hold what frame 3
    // opened. Frame 8 then closes it, at 8 * 1280 + 1264 = 11504.
    for (size_t t = 4; t < 8; ++t) flip.at(t, 1) = 0.6f;
    flip.at(8, 1) = 0.1f;
    auto one = probs_to_segments(defaults, flip);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].end, 8u * 1280 + 1264);
}

TEST(ProbsToSegments, SpeakersAreJoinedAndSortedByStartLowerSpeakerFirst) {
    Matrix m(40, 4);
    // Speakers 1 and 3 both start at 10 * 1280 - 3664 = 9136, which forces the tie; speaker 2
    // starts at 1456. Overlapping spans of different speakers stay separate.
    for (size_t t = 10; t < 20; ++t) m.at(t, 3) = m.at(t, 1) = 1.0f;
    for (size_t t = 4; t < 12; ++t) m.at(t, 2) = 1.0f;
    auto got = probs_to_segments(defaults, m);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].speaker, 2u);
    EXPECT_EQ(got[1].speaker, 1u);
    EXPECT_EQ(got[2].speaker, 3u);
    EXPECT_EQ(got[1].start, got[2].start);
}
