// Speaker labels ("Speaker 2:") in the decoder's text, and the turns between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vibevoice/transcript_segment.h"

namespace vl {

struct SpeakerLabels {
    std::vector<TranscriptTurn> turns;
    std::optional<uint32_t> speaker;  // the speaker in force at the end of the text
};

// Splits valid UTF-8 `text` at its speaker labels. Text before the first label belongs to
// `carried`; a stretch that is only white space makes no turn; a number too large for 32 bits
// leaves the speaker unknown. A `partial` text ending in an unfinished label ("Spea",
// "Speaker 1") loses it from the turns.
SpeakerLabels find_speaker_labels(std::string_view text, std::optional<uint32_t> carried, bool partial);

}  // namespace vl
