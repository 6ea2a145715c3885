// The transcript record that the VibeVoice engine reports window by window: one stretch of
// decoded text with its time span, speaker turns and whether it is still growing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vl {

struct TranscriptTurn {
    std::optional<uint32_t> speaker;  // the nearest speaker label before the text, if any
    std::string text;
    bool operator==(const TranscriptTurn&) const = default;
};

struct TranscriptSegment {
    uint64_t seq = 0;
    uint32_t epoch = 0;
    double start = 0;  // seconds
    double end = 0;
    std::string text;
    std::vector<TranscriptTurn> turns;
    bool partial = false;
    std::string timing_quality = "chunk";
    bool operator==(const TranscriptSegment&) const = default;
};

// Receives each segment; false stops the session.
using SegmentCallback = std::function<bool(const TranscriptSegment&)>;

}  // namespace vl
