// The JSON form of transcript records, and the collection of a file's final segments.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "vibevoice/transcript_segment.h"

namespace vl {

// The segment as a JSON object; written out, its keys come sorted. Non-finite times are null.
nlohmann::json transcript_segment_to_json(const TranscriptSegment& segment);

// A callback that hands every segment to `inner` and, when it answers true, keeps a copy of
// each final (not partial) segment in `kept`, in order. `kept` must outlive the callback.
SegmentCallback collect_final_segments(SegmentCallback inner, std::vector<TranscriptSegment>& kept);

}  // namespace vl
