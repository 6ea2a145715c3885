// The basic voice: one espeak-ng child process per sentence, run from the basic voice pack, its
// WAV output read back as samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

// The program of the basic voice pack; its data lies beside it in "espeak-ng-data".
inline constexpr std::string_view espeak_program = "espeak-ng";

// Mono samples in -1..1 at the rate the voice produced them.
struct SynthesizedAudio {
    std::vector<float> samples;
    uint32_t rate = 0;
};

// Speaks `text` in `lang` (a code of BASIC_VOICES) with style "f" (female) or anything else
// (male): runs "<pack_dir>/espeak-ng --path=<pack_dir> -v <voice>[+f3] -s 165 --stdin --stdout",
// never through a shell, writes the text with line breaks turned into spaces and one "\n", and
// returns the WAV it writes; more than 16 MiB of output fails with "espeak-ng output: more than
// {} bytes of audio for one sentence" and the child is killed. Waits for the child in every case. The process must ignore SIGPIPE
// (the application does so at start), or a child that exits early would end it.
Result<SynthesizedAudio> synthesize_basic(const std::filesystem::path& pack_dir, std::string_view lang,
                                          std::string_view style, std::string_view text);

// Reads espeak-ng's WAV output: channels at byte 22 (0 counts as 1), rate at byte 24, 16-bit
// PCM frames from 8 bytes after the first "data" tag at or after byte 12 to the end, first
// channel only. The size fields are placeholders and are not read. Fails with "espeak-ng
// returned no audio" (short, not RIFF/WAVE, rate 0) or "WAV without a data chunk"; a "data" tag
// with no room for its size field gives no samples.
Result<SynthesizedAudio> parse_wav(std::string_view bytes);

}  // namespace vl
