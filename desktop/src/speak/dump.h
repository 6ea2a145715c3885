// What spoken translation reports besides its events: timing lines on standard error and, with
// STT_SPEAK_DUMP present in the environment, in "timings.log" and as one WAV file per spoken
// sentence in the folder "speak" of the local data folder; and its notices to the user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/event_target.h"

namespace vl {

// The dump folder, created with its parents, when STT_SPEAK_DUMP is present (any value, the
// empty one too); none when it is absent or the folder cannot be had. Asked anew at every call.
std::optional<std::filesystem::path> speak_dump_dir();

// Writes `line` and "\n" to standard error, then appends them to "timings.log" in the dump folder
// when there is one. Failures of the file are ignored.
void log_speak_timing(std::string_view line);

// Writes the whole file at once: a 44-byte header of 16-bit mono PCM at `rate`, then each sample
// limited to -1..1, times 32767, truncated (NaN gives 0). Failure: "writing {path}: {cause}".
Result<> write_wav_dump(const std::filesystem::path& path, std::span<const float> samples, uint32_t rate);

// A value of a timing line, or "?" when it is absent.
std::string timing_value(std::optional<uint64_t> value);

// "stt:notice" {message} to every window; a failure to send is ignored.
void speak_notice(EventTarget& events, std::string_view message);

}  // namespace vl
