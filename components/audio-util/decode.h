// Reading audio files of the supported containers and codecs into mono 32-bit float samples.
// Shared by the desktop application and velloran-mcp.
#pragma once

#include <cstdint>
#include <string_view>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "common/result.h"

namespace vl {

// FFmpeg's process-wide settings that the decoder relies on: its log silenced (failures reach
// the caller as values) and its largest single allocation held to what real files need, so that
// a header claiming gigabytes fails instead of taking them. Each program calls it at start,
// before its threads; every decode makes sure of it before it opens a file.
void init_audio_decoding();

struct DecodedAudio {
    std::vector<float> samples;  // mono, at sample_rate; never empty
    uint32_t sample_rate = 0;    // never 0
};

// The most samples a caller can take, and its text for a file that would give more.
struct SampleLimit {
    size_t max_samples = SIZE_MAX;
    std::string_view too_long_text;
};

// Decodes the default audio track of a file, channels averaged, at the file's own rate. When
// the rate changes inside the file, the earlier parts are resampled from their own rate to
// the last one, which is the rate returned. Only a regular file (links followed) is read; its
// headers and its decoding get time in proportion to its size. Audio at a rate that files do not
// use (below 4000 Hz or above 384000 Hz) is refused with "decode error: the audio has a sample
// rate of {} Hz, outside the rates audio files use". The limit is checked before the samples
// grow, resampled or not: decoding stops with the limit's text as soon as they would pass it.
// Storage that the process cannot get (its address-space limit, or the memory the system
// reports available) fails with "decode error: Cannot allocate memory" before it is taken.
// Each file is read by a decoder process of its own, held to limits of memory and time
// (audio-util/decoder_child.h): a file that asks for more memory than audio needs, takes too long
// or crashes the decoder fails with its text, and the next file is read by a fresh one.
// Errors: "cannot open {}: {}", "unrecognized audio format: {}", "the file contains no audio
// track", "unsupported codec: {}", "read error: {}", "decode error: {}", "no audio could be
// decoded from the file".
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path, const SampleLimit& limit = {});

// The file as mono 16 kHz samples, resampled buffer by buffer, so that only the 16 kHz result is
// held: for a file of one rate, the values of resample_to_16k over decode_audio_file's result.
// Each run of one rate inside the file is resampled from its own rate. Rules and texts as above.
Result<std::vector<float>> decode_audio_16k(const std::filesystem::path& path, const SampleLimit& limit = {});

// Receives the mono samples of one decoded buffer and that buffer's sample rate (never 0);
// an error ends the decoding with its text.
using DecodedBufferSink = std::function<Result<>(std::span<const float> mono, uint32_t sample_rate)>;

// The buffer-by-buffer form of decode_audio_file, with the same rules and texts.
Result<> decode_audio_stream(const std::filesystem::path& path, const DecodedBufferSink& sink);

// The hint given to the format probe: the text after the last "." of the file name, none when
// the name has no ".", starts with its only "." or is "..", or when the hint is not valid UTF-8.
std::string extension_hint(const std::filesystem::path& path);

}  // namespace vl
