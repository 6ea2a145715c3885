// Reading audio files of the supported containers and codecs into mono 32-bit float samples.
// Shared by the desktop application and velloran-mcp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "result.h"

namespace vl {

struct DecodedAudio {
    std::vector<float> samples;  // mono, at sample_rate; never empty
    uint32_t sample_rate = 0;    // never 0
};

// Decodes the default audio track of a file, channels averaged, at the file's own rate. When
// the rate changes inside the file, the earlier parts are resampled from their own rate to
// the last one, which is the rate returned. Errors: "cannot open {}: {}", "unrecognized audio
// format: {}", "the file contains no audio track", "unsupported codec: {}", "read error: {}",
// "decode error: {}", "no audio could be decoded from the file".
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);

// Receives the mono samples of one decoded buffer and that buffer's sample rate (never 0);
// an error ends the decoding with its text.
using DecodedBufferSink = std::function<Result<>(std::span<const float> mono, uint32_t sample_rate)>;

// The buffer-by-buffer form of decode_audio_file, with the same rules and texts.
Result<> decode_audio_stream(const std::filesystem::path& path, const DecodedBufferSink& sink);

// The hint given to the format probe: the text after the last "." of the file name, none when
// the name has no ".", starts with its only "." or is "..", or when the hint is not valid UTF-8.
std::string extension_hint(const std::filesystem::path& path);

}  // namespace vl
