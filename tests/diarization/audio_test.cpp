/*
 * Checks the log-mel front end in three ways: against fixture arrays on disk, against a direct
 * Fourier sum, and against properties such as silence, centring and how far a NaN spreads. The
 * log-mel tests share one lazily built filterbank, which they pass to the feature functions with
 * raw samples. Expected frame numbers follow from a hop of 160 samples: frame t is centred on
 * sample 160 * t, and n samples give n / 160 + 1 frames. The two reference tests need the
 * generated fixture directory; the others make their own input.
 */
#include "diarization/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>

#include "fixtures.h"

using namespace vl::diar;

namespace {

// 5.9604645e-8 is 2^-24, the guard that keeps the log finite when a band holds no energy. A silent
// frame gives exactly this value.
const float kSilenceLog = std::log(5.9604645e-8f);

// Built on first use and kept for the whole run, so the tests read the same matrix and pay for it
// once.
const Matrix& filterbank() {
    static const Matrix fb = build_mel_filterbank();
    return fb;
}

// Any run of frames, computed alone, has exactly the values of the whole clip's features.
TEST(LogMel, FramesComputedAloneEqualTheWholeClips) {
    // The length is not a multiple of the hop: 48077 / 160 + 1 gives 301 frames, with 77 samples
    // past the last whole hop.
    std::vector<float> x(16000 * 3 + 77);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(double(i) * 0.031) * 0.4 + std::sin(double(i) * 0.0017) * 0.2);
    auto whole = compute_log_mel(filterbank(), x);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->frames, log_mel_frame_count(x.size()));
    // The runs take in both edges of the clip, where windows reach past the samples: two start at
    // frame 0, and the last one is frames 298 to 300.
    for (auto [first, count] : {std::pair<size_t, size_t>{0, 1}, {0, 100}, {1, 1}, {123, 45}, {whole->frames - 3, 3}}) {
        auto part = compute_log_mel_frames(filterbank(), x, first, count);
        ASSERT_TRUE(part);
        ASSERT_EQ(part->frames, count);
        std::vector<float> expected(whole->row(first), whole->row(first) + count * kMelBands);
        // Compared without a tolerance, so even a different order of float additions could fail
        // here.
        EXPECT_EQ(part->data, expected) << first << "+" << count;
    }
}

}  // namespace

TEST(LogMel, MatchesTheNumpyReference) {
    const auto dir = diar_test::fixture_dir() / "logmel";
    std::ifstream index(dir / "cases.txt");
    ASSERT_TRUE(index) << "missing fixture " << dir;
    std::string name;
    size_t samples = 0, frames = 0;
    int cases = 0;
    while (index >> name >> samples >> frames) {
        SCOPED_TRACE(name);
        ++cases;
        auto input = diar_test::read_f32(dir / (name + ".in.f32"));
        auto expected = diar_test::read_f32(dir / (name + ".out.f32"));
        ASSERT_EQ(input.size(), samples);
        ASSERT_EQ(expected.size(), frames * kMelBands);
        auto got = compute_log_mel(filterbank(), input);
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_EQ(got->batch, 1u);
        ASSERT_EQ(got->frames, frames);
        ASSERT_EQ(got->width, kMelBands);
        // Bins well above the 2^-24 guard must agree closely; near the guard, float FFT rounding
        // of a frame's strong bins dominates the weak ones, so only the guard floor is checked.
        double worst = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            const float want = expected[i];
            // -6 is an energy of about 0.0025, far above the floor near -16.6. A weaker element
            // may drift, but not below the floor and not up to -4.
            if (want > -6.0f) {
                worst = std::max(worst, double(std::fabs(got->data[i] - want)));
            } else {
                EXPECT_GE(got->data[i], kSilenceLog - 1e-4f) << "element " << i;
                EXPECT_LT(got->data[i], -4.0f) << "element " << i;
            }
        }
        EXPECT_LT(worst, 1e-3) << "largest difference in the log energies";
    }
    // An empty or cut-short index would end the loop early with few comparisons or none; the count
    // catches that.
    EXPECT_EQ(cases, 8);
}

TEST(LogMel, FilterbankMatchesTheReferenceAndTheQuotedWeights) {
    const Matrix& fb = filterbank();
    ASSERT_EQ(fb.rows, 128u);
    ASSERT_EQ(fb.cols, 257u);
    auto reference = diar_test::read_f32(diar_test::fixture_dir() / "logmel/filterbank.f32");
    ASSERT_EQ(reference.size(), fb.data.size());
    // The tolerance scales with the weight, so where the reference is zero the built weight must
    // be exactly zero.
    for (size_t i = 0; i < reference.size(); ++i)
        ASSERT_NEAR(fb.data[i], reference[i], std::fabs(reference[i]) * 1e-6f) << "element " << i;

    auto nonzero = [&](size_t band) {
        std::vector<size_t> bins;
        for (size_t k = 0; k < fb.cols; ++k)
            if (fb.at(band, k) != 0.0f) bins.push_back(k);
        return bins;
    };
    EXPECT_EQ(nonzero(0), std::vector<size_t>{1});
    EXPECT_NEAR(fb.at(0, 1), 0.0283775f, 1e-7f);
    EXPECT_EQ(nonzero(1), (std::vector<size_t>{1, 2}));
    EXPECT_NEAR(fb.at(1, 1), 0.0143890f, 1e-7f);
    EXPECT_NEAR(fb.at(1, 2), 0.0139885f, 1e-7f);
    auto top = nonzero(127);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front(), 244u);
    EXPECT_EQ(top.back(), 255u);
    // First bin 244, last bin 255 and twelve nonzero bins together mean there is no gap: 255 - 244
    // + 1 = 12.
    EXPECT_EQ(top.size(), 12u);
    for (size_t m = 0; m < 128; ++m) {
        EXPECT_EQ(fb.at(m, 0), 0.0f);
        EXPECT_EQ(fb.at(m, 256), 0.0f);
    }
}

TEST(LogMel, FrameCountsAndSilence) {
    struct Case {
        size_t samples;
        size_t frames;
    };
    // Integer division drops a partial hop: 159 samples give 0 + 1 frames, 160 give 1 + 1 and
    // 34560 give 216 + 1. An empty clip still has one frame.
    for (Case c : {Case{0, 1}, Case{159, 1}, Case{160, 2}, Case{34560, 217}, Case{16000, 101}}) {
        std::vector<float> silence(c.samples, 0.0f);
        auto got = compute_log_mel(filterbank(), silence);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->frames, c.frames) << c.samples << " samples";
        for (float v : got->data) ASSERT_EQ(v, kSilenceLog);
    }
    EXPECT_NEAR(kSilenceLog, -16.635532f, 1e-5f);
}

TEST(LogMel, EachCallStartsItsOwnPreEmphasisAndFramesAreCentred) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(3200);
    for (float& v : x) v = dist(rng);
    auto whole = compute_log_mel(filterbank(), x);
    // 1600 samples are ten hops, so frame t of this half lines up with frame t + 10 of the whole.
    auto second = compute_log_mel(filterbank(), std::span<const float>(x).subspan(1600));
    ASSERT_TRUE(whole && second);
    // Frame 0 of the second half is centred on sample 1600, like frame 10 of the whole signal,
    // but sees zeros on its left and a first sample without pre-emphasis: they differ.
    double diff = 0;
    for (size_t m = 0; m < kMelBands; ++m) diff += std::fabs(whole->row(10)[m] - second->row(0)[m]);
    EXPECT_GT(diff, 1.0);
    // Frames whose windows lie wholly inside the second half differ only by the first sample.
    for (size_t m = 0; m < kMelBands; ++m) EXPECT_NEAR(whole->row(15)[m], second->row(5)[m], 1e-3f);

    // A single impulse at sample 0: only frames 0 and 1 (whose windows reach it) see energy.
    std::vector<float> impulse(1600, 0.0f);
    impulse[0] = 1.0f;
    auto got = compute_log_mel(filterbank(), impulse);
    ASSERT_TRUE(got);
    EXPECT_GT(got->row(0)[64], kSilenceLog + 1.0f);
    EXPECT_GT(got->row(1)[64], kSilenceLog + 1.0f);
    // Frame 2 is centred on sample 320 and its window starts after the impulse, so it sits exactly
    // on the floor. Frame 1, centred on 160, still reaches back to it.
    EXPECT_EQ(got->row(2)[64], kSilenceLog);
}

TEST(LogMel, NonFiniteSamplesSpoilOnlyTheirFrames) {
    std::vector<float> x(3200, 0.01f);
    // Frame 10 is centred on this sample. Frame 20, ten hops later, must not be NaN, which also
    // rules out a pre-emphasis that feeds its own output back.
    x[1600] = std::numeric_limits<float>::quiet_NaN();
    auto got = compute_log_mel(filterbank(), x);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::isnan(got->row(10)[0]));
    EXPECT_FALSE(std::isnan(got->row(0)[0]));
    EXPECT_FALSE(std::isnan(got->row(20)[0]));
}

TEST(RealFft, MatchesADirectTransform) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(512);
    for (float& x : v) x = dist(rng);
    // Bins 0 to 256 as pairs of real and imaginary parts, 257 * 2 floats. For real input the
    // remaining 255 bins are conjugates of these.
    std::vector<float> bins(514);
    ASSERT_TRUE(real_fft_512(v, bins));
    for (size_t k = 0; k <= 256; ++k) {
        // Summed in double straight from the definition, with a negative exponent and no scaling,
        // so the transform must follow the same sign and scale.
        std::complex<double> sum = 0;
        for (size_t j = 0; j < 512; ++j) sum += double(v[j]) * std::polar(1.0, -2.0 * std::numbers::pi * double(j * k) / 512.0);
        EXPECT_NEAR(bins[2 * k], sum.real(), 1e-3) << "bin " << k;
        EXPECT_NEAR(bins[2 * k + 1], sum.imag(), 1e-3) << "bin " << k;
    }
    std::vector<float> short_input(100);
    auto bad = real_fft_512(short_input, bins);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("512-point"), std::string::npos);
}
