// Speaker labels in the decoder's text and the turns between them.
#include <gtest/gtest.h>

#include "vibevoice/speaker_labels.h"

namespace vl {
namespace {

using Turns = std::vector<TranscriptTurn>;
constexpr auto none = std::nullopt;

TEST(SpeakerLabels, TurnsBetweenLabels) {
    struct Case {
        std::string text;
        std::optional<uint32_t> carried;
        // When true, a trailing word that could still grow into a label is held out of the turns.
        // "this is s" yields "this is ", but "this is" stays whole, because its last s does not
        // begin a word.
        bool partial;
        Turns turns;
        // The speaker in force after the text. A held-back label does not change it: "ok Speaker_3
        // " still ends on the carried 1.
        std::optional<uint32_t> speaker;
    };
    // Text before the first label belongs to the carried speaker. A turn of whitespace alone is
    // dropped, yet its label still counts, so "Speaker 4:   " gives no turns but ends on 4. A
    // number above 4294967295 makes the speaker unknown instead of keeping the carried one.
    const Case cases[] = {
        {"Speaker 1: hi there Speaker 2: bye", none, false, {{1, " hi there "}, {2, " bye"}}, 2},
        {"so Speaker 2:\tyes", 1, false, {{1, "so "}, {2, "\tyes"}}, 2},
        {"hello", 3, false, {{3, "hello"}}, 3},
        {"hello", none, false, {{none, "hello"}}, none},
        {" \n ", 3, false, {}, 3},
        {"", none, false, {}, none},
        {"speaker_2 \xEF\xBC\x9Ahi", none, false, {{2, "hi"}}, 2},
        {"SPEAKER 07: x", none, false, {{7, " x"}}, 7},
        {"Speaker 4:   ", 1, false, {}, 4},
        {"Speakers 1: x", 5, false, {{5, "Speakers 1: x"}}, 5},
        {"aSpeaker 1: x", 5, false, {{5, "aSpeaker 1: x"}}, 5},
        {"Speaker 12345678901: hi", 5, false, {{none, " hi"}}, none},
        {"Speaker 4294967295: a Speaker 4294967296: b", none, false, {{4294967295u, " a "}, {none, " b"}}, none},
        // An unfinished label at the end of a growing text is left out of the turns only.
        {"hello Spea", 1, true, {{1, "hello "}}, 1},
        {"hello Spea", 1, false, {{1, "hello Spea"}}, 1},
        {"this is s", 1, true, {{1, "this is "}}, 1},
        {"this is", 1, true, {{1, "this is"}}, 1},
        {"ok Speaker_3 ", 1, true, {{1, "ok "}}, 1},
        {"ok Speaker 2: fine S", 1, true, {{1, "ok "}, {2, " fine "}}, 2},
        {"S", 1, true, {}, 1},
        {"S\n", 1, true, {{1, "S\n"}}, 1},
    };
    for (const Case& c : cases) {
        SpeakerLabels got = find_speaker_labels(c.text, c.carried, c.partial);
        EXPECT_EQ(got.turns, c.turns) << c.text;
        EXPECT_EQ(got.speaker, c.speaker) << c.text;
    }
}

// Joining removes the labels but keeps the spaces around them: " one  " and "  two" meet as four
// spaces.
TEST(SpeakerLabels, DictatedTextIsTheTurnsJoined) {
    SpeakerLabels got = find_speaker_labels("Speaker 1: one  Speaker 2:  two", none, false);
    std::string joined;
    for (const auto& turn : got.turns) joined += turn.text;
    EXPECT_EQ(joined, " one    two");
}

}  // namespace
}  // namespace vl
