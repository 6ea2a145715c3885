// Log-mel features of 16 kHz mono audio for the in-process speaker model.
#pragma once

#include <span>

#include "common/result.h"
#include "diarization/diar_types.h"

namespace vl::diar {

inline constexpr size_t kMelBands = 128;
inline constexpr size_t kFftSize = 512;
inline constexpr size_t kFftBins = kFftSize / 2 + 1;  // 257
inline constexpr size_t kFeatureHop = 160;             // samples per feature frame

// The 128 x 257 Slaney mel filterbank (area-normalised triangles, 0 to 8000 Hz).
Matrix build_mel_filterbank();

// The [1, T, 128] natural-log mel energies of `samples`, T = n / 160 + 1. Each call stands alone:
// pre-emphasis starts afresh at the first sample. The only failure is an FFT failure.
DiarResult<Tensor3> compute_log_mel(const Matrix& mel_filterbank, std::span<const float> samples);

// The number of feature frames of `samples` samples: samples / 160 + 1.
size_t log_mel_frame_count(size_t samples);

// Frames first .. first + frames - 1 of compute_log_mel's result, with the same values: each
// frame depends only on its own samples, so a long clip need not have all its features at once.
DiarResult<Tensor3> compute_log_mel_frames(const Matrix& mel_filterbank, std::span<const float> samples,
                                           size_t first, size_t frames);

// Unscaled forward DFT of 512 real values; writes the 257 non-negative-frequency bins as
// interleaved (re, im) pairs into `bins` (514 floats).
Result<void> real_fft_512(std::span<const float> input, std::span<float> bins);

}  // namespace vl::diar
