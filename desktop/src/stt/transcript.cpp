/*
 * Turns one transcript segment into a JSON object, and wraps a segment callback so that accepted
 * final segments are also gathered in a list the caller owns.
 */
#include "stt/transcript.h"

#include <cmath>

namespace vl {
namespace {

nlohmann::json number_or_null(double value) {
    // JSON has no NaN or infinity. Setting null here means code that inspects the in-memory value
    // sees it too, not only a reader of the written text.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

}  // namespace

nlohmann::json transcript_segment_to_json(const TranscriptSegment& segment) {
    nlohmann::json turns = nlohmann::json::array();
    for (const TranscriptTurn& turn : segment.turns) {
        nlohmann::json speaker = turn.speaker ? nlohmann::json(*turn.speaker) : nlohmann::json(nullptr);
        turns.push_back({{"speaker", speaker}, {"text", turn.text}});
    }
    return {
        {"seq", segment.seq},
        {"epoch", segment.epoch},
        {"start", number_or_null(segment.start)},
        {"end", number_or_null(segment.end)},
        {"text", segment.text},
        {"turns", std::move(turns)},
        {"partial", segment.partial},
        {"timing_quality", segment.timing_quality},
    };
}

SegmentCallback collect_final_segments(SegmentCallback inner, std::vector<TranscriptSegment>& kept) {
    return [inner = std::move(inner), &kept](const TranscriptSegment& segment) {
        bool go_on = inner(segment);
        if (go_on && !segment.partial) kept.push_back(segment);
        return go_on;
    };
}

}  // namespace vl
