/*
 * Checks how raw engine output becomes plain text, untouched JSON or numbered subtitle cues. One
 * helper builds a single clip's word list as JSON, and another runs the formatter and folds its
 * result or error into one string, so both outcomes compare the same way. The cue tests place
 * words on either side of a limit on gap, span or byte length and compare the whole subtitle text,
 * numbering and blank lines included.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mcp-server/transcript_format.h"

namespace {

using vl::mcp::format_transcript;
using vl::mcp::srt_timestamp;

std::string out(std::string_view engine, std::string_view format) {
    auto r = format_transcript(engine, format);
    return r ? *r : "ERR " + r.error();
}

// Labels go into the JSON unescaped, so a quote or backslash in one would break the input.
// std::to_string writes six decimals, which keeps boundary values such as 1.8125 exact.
std::string words(std::initializer_list<std::tuple<const char*, double, double>> list) {
    std::string json = R"([{"text":"t","words":[)";
    bool first = true;
    for (auto [w, s, e] : list) {
        if (!first) json += ',';
        first = false;
        json += std::string(R"({"w":")") + w + R"(","start":)" + std::to_string(s) + R"(,"end":)" + std::to_string(e) + "}";
    }
    return json + "]}]";
}

TEST(Format, Timestamps) {
    // Times are rounded to whole milliseconds before they are split into fields: 59.9999 s is
    // 59999.9 ms, which becomes 60000 and carries into the minute. Negative times and NaN give
    // zero, and 1e300 stops at 2^64 - 1 ms, hence its long hour field.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00:00,000"},       {0.0625, "00:00:00,063"},  {3723.4567, "01:02:03,457"},
        {-2.5, "00:00:00,000"},    {360000, "100:00:00,000"}, {0.0005, "00:00:00,001"},
        {59.9999, "00:01:00,000"}, {1e300, "5124095576030:25:51,615"}, {NAN, "00:00:00,000"},
    };
    for (auto [t, stamp] : cases) EXPECT_EQ(srt_timestamp(t), stamp) << t;
}

TEST(Format, PlainTextAndJson) {
    // The json format returns the engine's text without parsing it, even when it is invalid.
    // Format names match exactly, so "Srt" falls back to plain text. The tags <en> and <eou> are
    // dropped, while <x> and <toolong> stay as spoken text.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"[]", "text", ""},
        {"[]", "json", "[]"},
        {"not json", "json", "not json"},
        {"not json", "text", "ERR engine returned invalid JSON: expected ident at line 1 column 2"},
        {"[{\"text\":1}\n,", "srt", "ERR engine returned invalid JSON: EOF while parsing a value at line 2 column 1"},
        {R"([{"text":"  <en> hello   world  "},{"text":"second"}])", "text", "hello   world"},
        {R"({"text":"<en> hello world"})", "text", "hello world"},
        {R"([{"text":"hello <eou> world"}])", "text", "hello world"},
        {R"([{"text":"a <x> b <toolong> c"}])", "text", "a <x> b <toolong> c"},
        {R"([{"text":7}])", "text", ""},
        {R"([{"text":null}])", "text", ""},
        {R"([{}])", "text", ""},
        {R"(["x"])", "text", ""},
        {R"([{"text":"Hi"}])", "TEXT", "Hi"},
        {R"([{"text":"Hi"}])", "Srt", "Hi"},
        {R"([{"text":"Hi"}])", "subtitles", "Hi"},
        {R"([{"text":"\u3000Hi\u00a0"}])", "", "Hi"},
    };
    for (const auto& [engine, format, expected] : cases) EXPECT_EQ(out(engine, format), expected) << engine << " / " << format;
}

TEST(Format, SubtitleFailures) {
    for (const char* engine : {"[]", "null", "\"x\"", "3", "[1]", "[{\"text\":\"a\"}]", "[{\"words\":{}}]"})
        EXPECT_EQ(out(engine, "srt"), "ERR the engine returned no word timestamps") << engine;
    // A words array that is present but holds nothing usable succeeds with empty subtitles; the
    // error above is for input without such an array.
    EXPECT_EQ(out(R"([{"words":[]}])", "srt"), "");
    EXPECT_EQ(out(R"([{"words":[{"w":"<en>"},{"w":"  "},{"x":1},5]}])", "srt"), "");
}

TEST(Format, CueGrouping) {
    // The Part's example: a gap of exactly 0.8 joins, 1.25 does not.
    EXPECT_EQ(out(words({{"Hello", 0.5, 1.0}, {"world", 1.8, 2.25}, {"again", 3.5, 4.0}}), "srt"),
              "1\n00:00:00,500 --> 00:00:02,250\nHello world\n\n2\n00:00:03,500 --> 00:00:04,000\nagain\n\n");
    // A gap of 0.8125 opens a new cue.
    EXPECT_EQ(out(words({{"a", 0.0, 1.0}, {"b", 1.8125, 2.0}}), "srt"),
              "1\n00:00:00,000 --> 00:00:01,000\na\n\n2\n00:00:01,813 --> 00:00:02,000\nb\n\n");
    // A span of exactly 5.0 joins; a later end opens a new cue.
    EXPECT_EQ(out(words({{"a", 0.5, 1.0}, {"b", 1.5, 5.5}}), "srt"), "1\n00:00:00,500 --> 00:00:05,500\na b\n\n");
    // The span runs from the cue's start to the new word's end: 5.5625 - 0.5 = 5.0625, which is
    // over 5.0. The gap is 0.5, so it cannot be what splits the cue.
    EXPECT_EQ(out(words({{"a", 0.5, 1.0}, {"b", 1.5, 5.5625}}), "srt"),
              "1\n00:00:00,500 --> 00:00:01,000\na\n\n2\n00:00:01,500 --> 00:00:05,563\nb\n\n");
}

TEST(Format, CueLengthCountsBytes) {
    // A cue of exactly 60 bytes still takes the next word; 61 bytes do not.
    std::string w58(58, 'x');
    // Length is tested before the next word is added: 1 + 1 + 58 = 60 bytes still lets "z" in,
    // although the finished cue has 62.
    auto sixty = words({{"a", 0, 0.1}, {w58.c_str(), 0.1, 0.2}, {"z", 0.3, 0.4}});
    EXPECT_EQ(out(sixty, "srt"), "1\n00:00:00,000 --> 00:00:00,400\na " + w58 + " z\n\n");
    auto sixty_one = words({{"ab", 0, 0.1}, {w58.c_str(), 0.1, 0.2}, {"z", 0.3, 0.4}});
    EXPECT_EQ(out(sixty_one, "srt"), "1\n00:00:00,000 --> 00:00:00,200\nab " + w58 + "\n\n2\n00:00:00,300 --> 00:00:00,400\nz\n\n");
    // 20 three-byte characters are 60 bytes: the next word still joins.
    std::string cjk;
    for (int i = 0; i < 20; ++i) cjk += "中";
    // With "y" the cue holds 62 bytes but 22 characters, so "z" moving to a new cue shows that
    // bytes are counted.
    auto multi = words({{cjk.c_str(), 0, 0.1}, {"y", 0.2, 0.3}, {"z", 0.4, 0.5}});
    EXPECT_EQ(out(multi, "srt"), "1\n00:00:00,000 --> 00:00:00,300\n" + cjk + " y\n\n2\n00:00:00,400 --> 00:00:00,500\nz\n\n");
}

TEST(Format, WordTimesAndTags) {
    // Missing end: ends at its start; missing start: starts at 0. Tags and blanks are removed.
    EXPECT_EQ(out(R"([{"words":[{"w":" <en> hi ","start":2},{"w":"there"}]}])", "srt"),
              "1\n00:00:02,000 --> 00:00:02,000\nhi there\n\n");
    // Without an end the first word stops at 2.5, so the gap to 3.5 is 1.0 and exceeds 0.8.
    EXPECT_EQ(out(R"([{"words":[{"w":"hi","start":2.5},{"w":"there","start":3.5}]}])", "srt"),
              "1\n00:00:02,500 --> 00:00:02,500\nhi\n\n2\n00:00:03,500 --> 00:00:03,500\nthere\n\n");
    // Integer and exponent times; strings as times fall back.
    EXPECT_EQ(out(R"([{"words":[{"w":"a","start":1,"end":2e0},{"w":"b","start":"x","end":2.5}]}])", "srt"),
              "1\n00:00:01,000 --> 00:00:02,500\na b\n\n");
    // A word ending before the cue's end never pulls the end back before the start.
    EXPECT_EQ(out(words({{"a", 1.0, 3.0}, {"b", 1.5, 0.2}}), "srt"), "1\n00:00:01,000 --> 00:00:03,000\na b\n\n");
    // Negative and huge times.
    EXPECT_EQ(out(words({{"a", -3.0, -1.0}}), "srt"), "1\n00:00:00,000 --> 00:00:00,000\na\n\n");
    EXPECT_EQ(out(words({{"a", 360000.0, 360000.5}}), "srt"), "1\n100:00:00,000 --> 100:00:00,500\na\n\n");
    // Only the first clip counts.
    EXPECT_EQ(out(R"([{"words":[{"w":"a","start":0,"end":1}]},{"words":[{"w":"b","start":0,"end":1}]}])", "srt"),
              "1\n00:00:00,000 --> 00:00:01,000\na\n\n");
}

}  // namespace
