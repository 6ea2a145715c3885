/*
 * Averages interleaved frames into mono and changes the sample rate by interpolating between
 * neighbouring input samples. Two resamplers share that formula: resample_linear rebases its
 * position after each block, while ClipResampler counts from the clip's start, so its rounding
 * does not depend on where the clip is cut. Push a clip's blocks in order, then call finish for an
 * output still waiting on its last sample.
 */
#include "audio-util/resample.h"

#include <algorithm>
#include <cmath>

namespace vl {

LinearResampler make_resampler(uint32_t input_rate, uint32_t output_rate) {
    LinearResampler r;
    r.step = double(input_rate) / double(output_rate);
    return r;
}

std::vector<float> average_channels(std::span<const float> interleaved, size_t channels) {
    std::vector<float> mono;
    if (channels == 0) return mono;
    const size_t frames = interleaved.size() / channels;
    mono.reserve(frames);
    const float count = float(channels);
    for (size_t f = 0; f < frames; ++f) {
        const float* frame = interleaved.data() + f * channels;
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += frame[c];
        mono.push_back(sum / count);
    }
    return mono;
}

std::vector<float> downmix_mono(std::span<const float> interleaved, size_t channels) {
    if (channels < 2) return std::vector<float>(interleaved.begin(), interleaved.end());
    return average_channels(interleaved, channels);
}

void resample_linear(LinearResampler& r, std::span<const float> x, std::vector<float>& out) {
    const size_t n = x.size();
    if (n == 0) return;
    // The negated comparison also refuses NaN, the step that 0 / 0 gives.
    if (!(r.step > 0.0) || !std::isfinite(r.step)) return;
    const double last_index = double(n - 1);
    double p = r.position;
    // Grown geometrically: a stream of many short blocks must not copy everything so far each time.
    const size_t wanted = out.size() + size_t(double(n) / r.step) + 2;
    if (wanted > out.capacity()) out.reserve(std::max(wanted, out.capacity() * 2));
    while (p <= last_index) {
        const double floor_p = std::floor(p);
        const long i = long(floor_p);
        const float a = i < 0 ? r.last_sample : x[size_t(i)];
        // The clamp matters only at p == n - 1, where t is 0 and the output is x[n - 1] itself.
        const float b = x[std::min(size_t(i + 1), n - 1)];
        const float t = float(p - floor_p);
        out.push_back((b - a) * t + a);
        p += r.step;
    }
    r.last_sample = x[n - 1];
    // The loop ends with p above n - 1, so this stays above -1. With step 1.5 and two samples, p
    // stops at 1.5 and -0.5 is kept: the next block starts halfway between last_sample and its
    // x[0].
    r.position = p - double(n);
}

std::vector<float> resample_to_16k(std::vector<float> samples, uint32_t rate) {
    if (rate == 16000) return samples;
    std::vector<float> out;
    if (rate == 0) return out;
    LinearResampler r = make_resampler(rate, 16000);
    resample_linear(r, samples, out);
    return out;
}

ClipResampler::ClipResampler(uint32_t input_rate, uint32_t output_rate)
    : step_(double(input_rate) / double(output_rate)) {}

void ClipResampler::push(std::span<const float> x, std::vector<float>& out) {
    if (x.empty() || !(step_ > 0.0) || !std::isfinite(step_)) return;
    const size_t end = consumed_ + x.size();
    // Every output whose right neighbour has arrived; the one that needs the next block waits.
    // The position is never negative, so truncating it is its floor.
    for (;;) {
        const size_t i = size_t(position_);
        if (i + 1 >= end) break;
        const double floor_p = double(i);
        // i is at least consumed_ - 1, because the previous push stopped at i + 1 >= its end; one
        // remembered sample is therefore enough.
        const float a = i < consumed_ ? last_sample_ : x[i - consumed_];
        const float b = x[i + 1 - consumed_];
        out.push_back((b - a) * float(position_ - floor_p) + a);
        position_ += step_;
    }
    consumed_ += x.size();
    last_sample_ = x.back();
}

void ClipResampler::finish(std::vector<float>& out) {
    // With nothing consumed, consumed_ - 1 would wrap to a huge bound.
    if (consumed_ == 0 || !(step_ > 0.0) || !std::isfinite(step_)) return;
    // The clip's last sample has no right neighbour: it is held, as resample_linear does.
    while (position_ <= double(consumed_ - 1)) {
        const float a = last_sample_;
        // The zero difference is kept so that an infinite sample becomes NaN here too, as in
        // resample_linear.
        out.push_back((a - a) * float(position_ - std::floor(position_)) + a);
        position_ += step_;
    }
}

}  // namespace vl
