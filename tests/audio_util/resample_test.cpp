/*
 * Checks that audio is mixed down to one channel and resampled, by linear interpolation, to the
 * same samples however the input is cut up. The inputs are short hand-computed lists, seeded
 * random noise and generated sine waves. The streaming tests feed one resampler block after block,
 * so its position and last sample carry over, and compare the appended output with a single
 * resample_to_16k call over the same clip. The rest pin edge cases and the pitch and level of a
 * resampled tone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "audio-util/resample.h"
#include "tests/fixtures/audio/audio_fixtures.h"

namespace vl {
namespace {

// The length is truncated to whole samples, and the phase starts at zero, so the first sample is
// always 0.
std::vector<float> sine(double frequency, double amplitude, uint32_t rate, double seconds) {
    std::vector<float> x(size_t(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return x;
}

// Needs a non-empty vector: with no samples the division is 0 / 0 and the result is NaN.
double rms(const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += double(v) * v;
    return std::sqrt(sum / double(x.size()));
}

TEST(Downmix, AveragesCompleteFramesOnly) {
    // Eleven values make five stereo pairs. The trailing 9 has no partner and must be dropped
    // rather than averaged alone.
    std::vector<float> stereo = {0.5f, -0.5f, 1, 0, 0.25f, 0.75f, -1, -1, 0.2f, 0.4f, 9};
    auto mono = downmix_mono(stereo, 2);
    ASSERT_EQ(mono.size(), 5u);
    EXPECT_FLOAT_EQ(mono[0], 0.0f);
    EXPECT_FLOAT_EQ(mono[1], 0.5f);
    EXPECT_FLOAT_EQ(mono[2], 0.5f);
    EXPECT_FLOAT_EQ(mono[3], -1.0f);
    EXPECT_FLOAT_EQ(mono[4], (0.2f + 0.4f) / 2.0f);
    // One channel, or a count of zero, leaves the samples as they are, including the odd last one.
    EXPECT_EQ(downmix_mono(stereo, 1), stereo);
    EXPECT_EQ(downmix_mono(stereo, 0), stereo);
    std::vector<float> six = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(average_channels(six, 6), std::vector<float>{3.5f});
    EXPECT_EQ(average_channels(six, 3), (std::vector<float>{2, 5}));
}

TEST(ResampleLinear, CarriesPositionAndLastSampleAcrossBlocks) {
    LinearResampler r;
    // The step is the distance in input samples between two outputs, so 0.5 doubles the rate.
    r.step = 0.5;
    std::vector<float> out;
    resample_linear(r, std::vector<float>{0, 1}, out);
    EXPECT_EQ(out, (std::vector<float>{0, 0.5f, 1}));
    // Outputs fall at 0, 0.5 and 1. The next one, 1.5, lies past the block, and counted from the
    // start of the following block it is 1.5 - 2 = -0.5.
    EXPECT_DOUBLE_EQ(r.position, -0.5);
    EXPECT_EQ(r.last_sample, 1.0f);
    out.clear();
    resample_linear(r, std::vector<float>{3, 5}, out);
    // Position -0.5 lies halfway between the kept sample 1 and the new 3, which gives 2. Positions
    // 0, 0.5 and 1 then give 3, 4 and 5.
    EXPECT_EQ(out, (std::vector<float>{2, 3, 4, 5}));
    // An empty block changes nothing.
    LinearResampler before = r;
    resample_linear(r, std::vector<float>{}, out);
    EXPECT_EQ(r.position, before.position);
    EXPECT_EQ(out.size(), 4u);
}

TEST(ResampleLinear, EqualRatesReproduceEveryBlock) {
    LinearResampler r = make_resampler(16000, 16000);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(-1, 1);
    for (size_t len : {1u, 7u, 480u, 3u}) {
        std::vector<float> block(len), out;
        for (float& v : block) v = value(rng);
        resample_linear(r, block, out);
        EXPECT_EQ(out, block);
        // With a step of 1 the position moves exactly one block length per call, so it returns to
        // 0 without rounding.
        EXPECT_EQ(r.position, 0.0);
    }
}

TEST(ResampleLinear, StreamingMatchesTheWholeClip) {
    auto x = sine(300, 0.8, 44100, 1.0);
    auto whole = resample_to_16k(x, 44100);
    LinearResampler r = make_resampler(44100, 16000);
    std::vector<float> streamed;
    std::mt19937 rng(3);
    std::uniform_int_distribution<size_t> len(1, 1500);
    for (size_t at = 0; at < x.size();) {
        size_t n = std::min(len(rng), x.size() - at);
        resample_linear(r, std::span<const float>(x.data() + at, n), streamed);
        at += n;
        // A block is used up once the position passes its last sample, so less than one sample is
        // left before the next block. The overshoot is at most one step: 44100 / 16000 = 2.75625
        // gives an upper bound of 1.75625, plus a little for rounding.
        EXPECT_GT(r.position, -1.0);
        EXPECT_LE(r.position, r.step - 1.0 + 1e-9);
    }
    // Rebasing the position per block rounds differently from one long run, so a last output right
    // at the end may appear in one result and not the other.
    ASSERT_NEAR(double(streamed.size()), double(whole.size()), 1.0);
    for (size_t i = 0; i < std::min(streamed.size(), whole.size()); ++i) ASSERT_NEAR(streamed[i], whole[i], 1e-4) << i;
}

// Appending block after block to one result grows it geometrically: many short runs of another
// rate must not copy everything resampled so far each time.
TEST(ResampleLinear, AppendingBlocksReallocatesRarely) {
    std::vector<float> out;
    std::vector<float> block(1000, 0.5f);
    int reallocations = 0;
    for (int i = 0; i < 2000; ++i) {
        LinearResampler r = make_resampler(i % 2 ? 44100 : 22050, 16000);
        const float* before = out.data();
        resample_linear(r, block, out);
        // A changed data pointer means the vector moved. About 1.09 million samples are appended
        // in 2000 calls, so growth by a constant factor stays far below 40 moves, while reserving
        // the exact size each time would come near 2000.
        if (out.data() != before) ++reallocations;
    }
    EXPECT_LT(reallocations, 40);
}

// Block by block with the exact values of one call over the whole clip, whatever the blocks.
TEST(ClipResampler, EqualsTheWholeClipExactly) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-1, 1);
    for (uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        std::vector<float> x(rate / 3 + 17);
        for (float& v : x) v = value(rng);
        auto whole = resample_to_16k(x, rate);
        for (size_t max_block : {size_t(1), size_t(2), size_t(37), size_t(4096), x.size()}) {
            ClipResampler r(rate, 16000);
            std::vector<float> streamed;
            std::uniform_int_distribution<size_t> len(1, max_block);
            for (size_t at = 0; at < x.size();) {
                size_t n = std::min(len(rng), x.size() - at);
                r.push(std::span<const float>(x.data() + at, n), streamed);
                at += n;
            }
            // The comparison is valid only after finish, which has to follow the last push.
            r.finish(streamed);
            // Equality is exact here, unlike the tolerance in StreamingMatchesTheWholeClip.
            EXPECT_EQ(streamed, whole) << rate << " Hz, blocks up to " << max_block;
        }
    }
    ClipResampler nothing(44100, 16000);
    std::vector<float> out;
    nothing.finish(out);
    EXPECT_TRUE(out.empty());
}

TEST(ResampleLinear, ANonPositiveStepProducesNothingAndReturns) {
    // A step of zero or less would never reach the end of the block, and NaN fails each ordered
    // comparison, so these must return early instead of looping.
    for (double step : {0.0, -1.0, std::nan("")}) {
        LinearResampler r;
        r.step = step;
        std::vector<float> out;
        resample_linear(r, std::vector<float>{1, 2, 3}, out);
        EXPECT_TRUE(out.empty());
    }
}

TEST(ResampleTo16k, CountsAndPicksAtCommonRates) {
    std::vector<float> x(300);
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(i);
    auto from48 = resample_to_16k(x, 48000);
    ASSERT_EQ(from48.size(), 100u);
    for (size_t k = 0; k < from48.size(); ++k) EXPECT_EQ(from48[k], float(3 * k));
    auto from8 = resample_to_16k(x, 8000);
    // A step of 0.5 from 0 up to the last index 299 gives 599 outputs. Nothing is extrapolated
    // beyond the last sample.
    ASSERT_EQ(from8.size(), 2 * x.size() - 1);
    EXPECT_EQ(from8[1], 0.5f);
    EXPECT_EQ(from8.back(), x.back());
    EXPECT_EQ(resample_to_16k(x, 16000), x);
    EXPECT_TRUE(resample_to_16k({}, 44100).empty());
    EXPECT_TRUE(resample_to_16k(x, 0).empty());
}

struct SineCase {
    uint32_t rate;
    double frequency;
};

TEST(ResampleTo16k, KeepsASinesFrequencyAndAmplitude) {
    for (SineCase c : {SineCase{48000, 1000}, SineCase{44100, 440}, SineCase{22050, 2500}, SineCase{8000, 300},
                       SineCase{24000, 3000}}) {
        auto x = sine(c.frequency, 0.5, c.rate, 2.0);
        auto y = resample_to_16k(x, c.rate);
        EXPECT_NEAR(double(y.size()), 32000.0, 2.0) << c.rate;
        EXPECT_NEAR(fixture::tone_frequency(y, 16000), c.frequency, 0.5) << c.rate;
        // Linear interpolation without a filter damps what lies near the input's Nyquist
        // frequency a little: 1 % below a twentieth of the input rate, 5 % above.
        double tolerance = c.frequency / c.rate < 0.05 ? 0.01 : 0.05;
        // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. At 22050 Hz, 2500 Hz
        // is 0.113 of the rate, so that case gets the 5 % tolerance.
        EXPECT_NEAR(rms(y), 0.5 / std::sqrt(2.0), tolerance * 0.5 / std::sqrt(2.0)) << c.rate;
    }
}

}  // namespace
}  // namespace vl
