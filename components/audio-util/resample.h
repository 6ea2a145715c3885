// Down-mixing to mono and linear-interpolation resampling, in a streaming and a whole-clip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vl {

// State of one streaming resampler; lives as long as one stream and is never reset within it.
struct LinearResampler {
    double step = 1.0;      // input rate / output rate: input samples advanced per output sample
    double position = 0.0;  // input index, relative to the next block, of the next output sample
    float last_sample = 0.0f;  // last input sample of the previous block
};

// A fresh resampler from `input_rate` to `output_rate` (both non-zero).
LinearResampler make_resampler(uint32_t input_rate, uint32_t output_rate);

// Each complete frame of `channels` samples becomes their mean, summed left to right in single
// precision; a trailing incomplete frame is ignored. For `channels` ≥ 2.
std::vector<float> average_channels(std::span<const float> interleaved, size_t channels);

// A copy for fewer than two channels, average_channels otherwise.
std::vector<float> downmix_mono(std::span<const float> interleaved, size_t channels);

// Resamples one block, appending to `out`, and carries the position and the last sample over
// to the next block. No low-pass filter. A resampler whose step is not a positive finite number
// produces nothing (it would never advance).
void resample_linear(LinearResampler& resampler, std::span<const float> input, std::vector<float>& out);

// The whole clip at 16000 Hz: unchanged at 16000, otherwise what resample_linear gives with a
// fresh resampler. A rate of 0 is outside the domain and gives an empty result.
std::vector<float> resample_to_16k(std::vector<float> samples, uint32_t rate);

// One clip resampled block by block with the values of a single resample_linear call over the
// whole clip: the position is kept from the clip's start, and an output that interpolates
// across a block boundary waits for the next block. finish() ends the clip.
class ClipResampler {
public:
    ClipResampler(uint32_t input_rate, uint32_t output_rate);
    void push(std::span<const float> block, std::vector<float>& out);
    void finish(std::vector<float>& out);

private:
    double step_;
    double position_ = 0.0;  // input index from the clip's start of the next output
    size_t consumed_ = 0;    // input samples pushed so far
    float last_sample_ = 0.0f;
};

}  // namespace vl
