/*
 * Turns 16 kHz samples into log-mel features. build_mel_filterbank makes the band weights once for
 * the caller, who passes them to compute_log_mel or, for part of a clip, compute_log_mel_frames.
 * There each frame is pre-emphasised, windowed, transformed by real_fft_512, squared into power,
 * summed by band and put through a logarithm. The window and the FFT tables are function-local
 * statics, built on first use and only read afterwards.
 */
#include "diarization/audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

#include <fmt/format.h>

namespace vl::diar {

namespace {

constexpr size_t kHalf = kFftSize / 2;  // the complex FFT that carries the real one
constexpr size_t kWindowLength = 400;
constexpr size_t kWindowOffset = (kFftSize - kWindowLength) / 2;  // 56
constexpr size_t kPad = kFftSize / 2;                               // zeros before and after the signal
constexpr float kPreEmphasis = -0.97f;
// Added before the logarithm so that a silent band gives about -16.64 and not minus infinity.
constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24

// A 512-point real FFT computed as a 256-point complex FFT of the even/odd interleaved input,
// followed by the usual split into the two half-length spectra. Twiddles are computed in double
// and stored as float; the butterflies run in float.
class RealFft512 {
public:
    RealFft512() {
        // kHalf is 256, so `bits` ends at 8 and the loop below mirrors 8-bit indices: 1 goes to
        // 128, 3 to 192.
        unsigned bits = 0;
        while ((size_t{1} << bits) < kHalf) ++bits;
        for (size_t i = 0; i < kHalf; ++i) {
            size_t r = 0;
            for (unsigned b = 0; b < bits; ++b)
                if (i & (size_t{1} << b)) r |= size_t{1} << (bits - 1 - b);
            reverse_[i] = static_cast<uint16_t>(r);
        }
        for (size_t k = 0; k < kHalf; ++k) {
            double a = -2.0 * std::numbers::pi * double(k) / double(kHalf);
            half_twiddle_[k] = {float(std::cos(a)), float(std::sin(a))};
        }
        // One entry more than kHalf, because the split also produces the bin at half the sampling
        // rate.
        for (size_t k = 0; k <= kHalf; ++k) {
            double a = -2.0 * std::numbers::pi * double(k) / double(kFftSize);
            split_twiddle_[k] = {float(std::cos(a)), float(std::sin(a))};
        }
    }

    // `in` holds kFftSize floats and `out` takes 2 * kFftBins; real_fft_512 checks both sizes. The
    // work array is local, so one plan can serve several threads at once.
    void forward(const float* in, float* out) const {
        std::array<std::complex<float>, kHalf> z;
        // Even samples become real parts and odd samples imaginary parts. Storing them in
        // bit-reversed order lets the butterflies work in place and finish in natural order.
        for (size_t i = 0; i < kHalf; ++i) z[reverse_[i]] = {in[2 * i], in[2 * i + 1]};
        for (size_t len = 2; len <= kHalf; len <<= 1) {
            // The table is made for length 256, so shorter stages stride through it: at len 4 the
            // step is 64, and j = 1 uses entry 64, which is -i.
            size_t step = kHalf / len;
            for (size_t start = 0; start < kHalf; start += len) {
                for (size_t j = 0; j < len / 2; ++j) {
                    std::complex<float> w = half_twiddle_[j * step];
                    std::complex<float> a = z[start + j];
                    std::complex<float> b = mul(z[start + j + len / 2], w);
                    z[start + j] = a + b;
                    z[start + j + len / 2] = a - b;
                }
            }
        }
        for (size_t k = 0; k <= kHalf; ++k) {
            // The modulo maps k = 0 and k = 256 both to z[0]. With z[0] = a + bi, the even part is
            // a and the odd part b, so these bins come out as a + b and a - b.
            std::complex<float> zk = z[k % kHalf];
            std::complex<float> zc = std::conj(z[(kHalf - k) % kHalf]);
            std::complex<float> even = (zk + zc) * 0.5f;
            std::complex<float> diff = (zk - zc) * 0.5f;
            std::complex<float> odd{diff.imag(), -diff.real()};  // diff / i
            std::complex<float> x = even + mul(odd, split_twiddle_[k]);
            out[2 * k] = x.real();
            out[2 * k + 1] = x.imag();
        }
    }

private:
    // Plain complex product: std::complex's operator* adds NaN/inf recovery we do not want.
    static std::complex<float> mul(std::complex<float> a, std::complex<float> b) {
        return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
    }

    std::array<uint16_t, kHalf> reverse_{};
    std::array<std::complex<float>, kHalf> half_twiddle_{};
    std::array<std::complex<float>, kHalf + 1> split_twiddle_{};
};

const RealFft512& fft_plan() {
    // Initialisation of a local static is thread-safe, so the first callers may race here.
    static const RealFft512 plan;
    return plan;
}

// The 512-value analysis window: a periodic Hann of 400 values centred at offset 56.
std::array<float, kFftSize> make_window() {
    std::array<float, kFftSize> window{};
    for (size_t k = 0; k < kWindowLength; ++k)
        window[kWindowOffset + k] = 0.5f - 0.5f * std::cos(float(k) * 6.2831855f / 400.0f);
    return window;
}

// Slaney mel scale.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kBreakHz = 1000.0;
// The quotient rounds to just below 15, and mel_to_hz compares with this value while hz_to_mel
// adds the literal 15.0. Making the two alike could change the last digits of the filterbank.
const double kBreakMel = kBreakHz / kLinearStep;  // 14.999999999999998
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
    // Linear below 1000 Hz, logarithmic above: 500 Hz is 7.5 mel, 6400 Hz is 15 + 27 = 42 mel.
    if (hz < kBreakHz) return hz / kLinearStep;
    return 15.0 + std::log(hz / kBreakHz) / kLogStep;
}

double mel_to_hz(double mel) {
    if (mel < kBreakMel) return kLinearStep * mel;
    return kBreakHz * std::exp(kLogStep * (mel - kBreakMel));
}

}  // namespace

Result<void> real_fft_512(std::span<const float> input, std::span<float> bins) {
    if (input.size() != kFftSize || bins.size() != 2 * kFftBins)
        return fail(fmt::format("buffer sizes {} and {} do not match a {}-point transform", input.size(), bins.size(),
                                kFftSize));
    fft_plan().forward(input.data(), bins.data());
    return {};
}

Matrix build_mel_filterbank() {
    // Neighbouring triangles share edges, so 128 bands need 130: band m rises from edge m to m + 1
    // and falls to m + 2.
    constexpr size_t kEdges = kMelBands + 2;
    const double top_mel = hz_to_mel(8000.0);
    std::array<double, kEdges> edge{};
    for (size_t i = 0; i < kEdges; ++i) edge[i] = mel_to_hz(double(i) * top_mel / double(kEdges - 1));
    std::array<double, kEdges - 1> width{};
    for (size_t i = 0; i + 1 < kEdges; ++i) width[i] = edge[i + 1] - edge[i];

    Matrix fb(kMelBands, kFftBins);
    for (size_t m = 0; m < kMelBands; ++m) {
        // Dividing by half the base width gives each triangle unit area over frequency, so wide
        // high bands are not favoured over narrow low ones.
        float norm = float(2.0 / (edge[m + 2] - edge[m]));
        for (size_t k = 0; k < kFftBins; ++k) {
            double centre = double(k) * 16000.0 / double(kFftSize);
            double lower = (centre - edge[m]) / width[m];
            double upper = (edge[m + 2] - centre) / width[m + 1];
            // The lower of the two slopes is the triangle, and max cuts it to zero outside. For
            // band 0, with edges near 0, 23.4 and 46.8 Hz, bin 1 at 31.25 Hz gets about 0.66
            // before scaling.
            float w = float(std::max(0.0, std::min(lower, upper)));
            fb.at(m, k) = w * norm;
        }
    }
    return fb;
}

DiarResult<Tensor3> compute_log_mel(const Matrix& fb, std::span<const float> x) {
    return compute_log_mel_frames(fb, x, 0, log_mel_frame_count(x.size()));
}

size_t log_mel_frame_count(size_t samples) { return samples / kFeatureHop + 1; }

// `fb` must have the 128 x 257 shape of build_mel_filterbank, as its rows are addressed by those
// constants. `first + frames` is not held to log_mel_frame_count; frames past the end see only
// padding and give the silence floor.
DiarResult<Tensor3> compute_log_mel_frames(const Matrix& fb, std::span<const float> x, size_t first, size_t frames) {
    const size_t n = x.size();
    static const std::array<float, kFftSize> window = make_window();

    // Each band's non-zero bins; summing only those gives the same sums as the full product row.
    std::array<std::pair<size_t, size_t>, kMelBands> range{};
    for (size_t m = 0; m < kMelBands; ++m) {
        // A band with no weight ends with lo = hi = 257, an empty range whose sum stays zero.
        size_t lo = 0;
        while (lo < kFftBins && fb.at(m, lo) == 0.0f) ++lo;
        size_t hi = kFftBins;
        while (hi > lo && fb.at(m, hi - 1) == 0.0f) --hi;
        range[m] = {lo, hi};
    }

    // z[i] of the padded, pre-emphasised signal, made on the fly: 256 zeros, y, 256 zeros.
    auto padded = [&](size_t i) -> float {
        if (i < kPad || i >= kPad + n) return 0.0f;
        size_t s = i - kPad;
        // The first sample has no predecessor and passes unchanged. Frames started with `first` >
        // 0 still reach back to the true previous sample, which is why they match the full
        // computation.
        return s == 0 ? x[0] : x[s] + kPreEmphasis * x[s - 1];
    };

    Tensor3 out(1, frames, kMelBands);
    std::array<float, kFftSize> v{};
    std::array<float, 2 * kFftBins> bins{};
    std::array<float, kFftBins> power{};
    for (size_t t = 0; t < frames; ++t) {
        // In padded positions, frame t starts at 160 * t, so after the 256 zeros its middle falls
        // on sample 160 * t. Frame 2 is centred on sample 320, and its window covers samples 120
        // to 519.
        const size_t base = kFeatureHop * (first + t);
        for (size_t j = 0; j < kFftSize; ++j)
            v[j] = padded(base + j) * window[j];
        auto done = real_fft_512(v, bins);
        if (!done) return diar_fail(DiarError::Kind::audio, "FFT failed: " + done.error());
        for (size_t k = 0; k < kFftBins; ++k) power[k] = bins[2 * k] * bins[2 * k] + bins[2 * k + 1] * bins[2 * k + 1];
        float* row = out.row(t);
        for (size_t m = 0; m < kMelBands; ++m) {
            const float* w = &fb.data[m * kFftBins];
            float sum = 0.0f;
            for (size_t k = range[m].first; k < range[m].second; ++k) sum += w[k] * power[k];
            row[m] = std::log(sum + kLogGuard);
        }
    }
    return out;
}

}  // namespace vl::diar
