// Naming the speakers of live lines from the labels that arrive after them.
#include <gtest/gtest.h>

#include <limits>

#include "stt/speakers.h"

using namespace vl;
using diar::SpeakerSegment;
using diar::SpeakerUpdate;

namespace {

std::vector<std::pair<uint64_t, std::optional<uint8_t>>> named(const std::vector<SttSpeakerPayload>& out) {
    std::vector<std::pair<uint64_t, std::optional<uint8_t>>> pairs;
    for (const auto& p : out) pairs.emplace_back(p.seq, p.speaker);
    return pairs;
}

TEST(Assignment, SpansReachBackToTheLastTextOrEightSeconds) {
    struct Case {
        uint64_t last_end, position, start;
    };
    for (Case c : {Case{0, 2560, 0}, Case{50000, 200000, 72000}, Case{96000, 100000, 96000}, Case{0, 128000, 0}}) {
        SpeakerAssignment a;
        if (c.last_end) a.mark_utterance_end(c.last_end);
        a.record_span(7, c.position);
        EXPECT_EQ(a.spans(), (std::vector<PendingTextSpan>{{7, c.start, c.position}})) << c.position;
    }
    // An utterance end never moves the reach backwards.
    SpeakerAssignment a;
    a.record_span(0, 50000);
    a.mark_utterance_end(40000);
    a.record_span(1, 60000);
    EXPECT_EQ(a.spans()[1].start, 50000u);
}

TEST(Assignment, DominantSpeaker) {
    struct Case {
        std::vector<SpeakerSegment> segments;
        uint64_t lo, hi;
        std::optional<uint8_t> speaker;
    };
    const Case cases[] = {
        {{{0, 100, 1}, {100, 200, 2}}, 0, 200, 2},                 // a tie names the higher slot
        {{}, 0, 200, std::nullopt},                                // nothing covers the window
        {{{0, 1999, 3}}, 0, 10000, std::nullopt},                  // under a fifth
        {{{0, 2000, 3}}, 0, 10000, 3},                             // exactly a fifth
        {{{0, 10000, 8}, {0, 2000, 0}}, 0, 10000, 0},              // slots above 7 never count
        {{{0, 1500, 5}, {1000, 2500, 5}}, 0, 10000, 5},            // overlapping segments count in full
        {{{0, 100, 1}}, 100, 100, std::nullopt},                   // an empty window
        {{{57600, 185600, 7}, {0, 57600, 6}}, 57600, 185600, 7},   // only the window counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(dominant_speaker(c.segments, c.lo, c.hi), c.speaker) << c.lo << ".." << c.hi;
}

TEST(Assignment, UpdatesResolveSpansOnceCoveredWithSlack) {
    SpeakerAssignment a;
    a.record_span(0, 2560);     // window [0, 1)
    a.record_span(1, 40000);    // window [0, 25600)
    a.record_span(2, 100000);   // window [25600, 85600)
    EXPECT_EQ(named(a.apply({{{0, 30000, 1}}, 20000, false})), (decltype(named({})){{0, 1}}));
    EXPECT_TRUE(a.apply({{}, 25599, false}).empty());
    EXPECT_EQ(named(a.apply({{}, 25600, false})), (decltype(named({})){{1, 1}}));
    // A lower covered value does not lower it.
    EXPECT_TRUE(a.apply({{}, 100, false}).empty());
    EXPECT_EQ(a.covered(), 25600u);
    // Appended, not replaced: slot 1's segment stays, slot 2 now dominates the last window.
    EXPECT_EQ(named(a.apply({{{30000, 100000, 2}}, 85600, false})), (decltype(named({})){{2, 2}}));
    EXPECT_EQ(a.segments().size(), 2u);
    EXPECT_TRUE(a.spans().empty());
}

TEST(Assignment, ReplaceAndFinalResolution) {
    SpeakerAssignment a;
    a.record_span(0, 40000);
    a.record_span(1, 4000000);
    // A full list replaces the old one; an empty full list empties it.
    EXPECT_EQ(named(a.apply({{{0, 40000, 3}}, 30000, true})), (decltype(named({})){{0, 3}}));
    EXPECT_TRUE(a.apply({{}, 40000, true}).empty());
    EXPECT_TRUE(a.segments().empty());
    // Labels that never got far enough: the rest is named at the end, null where nothing is known.
    EXPECT_EQ(named(a.resolve_all()), (decltype(named({})){{1, std::nullopt}}));
    EXPECT_TRUE(a.resolve_all().empty());
    // Covered near the top of the range saturates instead of wrapping.
    SpeakerAssignment b;
    b.record_span(0, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(named(b.apply({{}, std::numeric_limits<uint64_t>::max() - 10, false})),
              (decltype(named({})){{0, std::nullopt}}));
}

}  // namespace
