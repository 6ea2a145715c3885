// Streams a decoded audio file, packet by packet, into a VibeVoice session at 24000 Hz.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "audio-util/resample.h"
#include "common/result.h"
#include "vibevoice/transcript_segment.h"
#include "vibevoice/vibevoice.h"

namespace vl {

// What one file keeps across its packets. The first packet fixes the rate for the whole file.
struct VibeVoiceFileFeed {
    VibeVoiceFileFeed(VibeVoiceSession& session, const SegmentCallback& on_segment)
        : session(session), on_segment(on_segment) {}

    std::optional<uint32_t> first_rate;
    std::optional<LinearResampler> resampler;
    VibeVoiceSession& session;         // borrowed
    const SegmentCallback& on_segment;  // borrowed
};

// Resamples one mono packet to 24000 Hz and feeds it to the session in pieces of 3840 samples,
// stepping after each. Errors: "The audio sample rate changed inside this file.", "session
// already finished", "audio contains non-finite samples" (nothing of the packet fed), a rate of
// 0, and the step's error.
Result<> feed_vibevoice_packet(VibeVoiceFileFeed& feed, std::span<const float> samples, uint32_t rate);

}  // namespace vl
