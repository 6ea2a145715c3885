// Transcript records: one stretch of decoded text with its time span, speaker turns and
// whether it is still interim, and its JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The segment as a JSON object; written out, its keys come sorted. Non-finite times are null.
nlohmann::json transcript_segment_to_json(const TranscriptSegment& segment);

// Receives each segment; false stops the session.
using SegmentCallback = std::function<bool(const TranscriptSegment&)>;

// A callback that hands every segment to `inner` and, when it answers true, keeps a copy of
// each final (not partial) segment in `kept`, in order. `kept` must outlive the callback.
SegmentCallback collect_final_segments(SegmentCallback inner, std::vector<TranscriptSegment>& kept);

}  // namespace vl
