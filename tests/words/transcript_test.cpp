#include "stt/transcript.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(TranscriptRecords, JsonTextHasSortedKeys) {
    TranscriptSegment segment{3, 1, 1.5, 3.25, "[S1] hi", {{0, "hi"}, {std::nullopt, " there"}}, true, "chunk"};
    EXPECT_EQ(transcript_segment_to_json(segment).dump(),
              R"({"end":3.25,"epoch":1,"partial":true,"seq":3,"start":1.5,"text":"[S1] hi","timing_quality":"chunk",)"
              R"("turns":[{"speaker":0,"text":"hi"},{"speaker":null,"text":" there"}]})");
    segment.start = NAN;
    segment.end = INFINITY;
    segment.turns.clear();
    EXPECT_EQ(transcript_segment_to_json(segment).dump(),
              R"({"end":null,"epoch":1,"partial":true,"seq":3,"start":null,"text":"[S1] hi","timing_quality":"chunk",)"
              R"("turns":[]})");
}

TEST(TranscriptRecords, CollectKeepsFinalSegmentsTheInnerCallbackAccepted) {
    std::vector<TranscriptSegment> kept;
    std::vector<uint64_t> seen;
    bool accept = true;
    SegmentCallback callback = collect_final_segments(
        [&](const TranscriptSegment& s) {
            seen.push_back(s.seq);
            return accept;
        },
        kept);
    TranscriptSegment interim{0, 0, 0, 1, "he", {}, true, "chunk"};
    TranscriptSegment final0{0, 0, 0, 1, "hello", {{std::nullopt, "hello"}}, false, "chunk"};
    TranscriptSegment final1{1, 0, 1, 2, "again", {}, false, "chunk"};
    EXPECT_TRUE(callback(interim));
    EXPECT_TRUE(callback(final0));
    accept = false;
    EXPECT_FALSE(callback(final1));
    EXPECT_EQ(seen, (std::vector<uint64_t>{0, 0, 1}));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], final0);
}

}  // namespace
}  // namespace vl
