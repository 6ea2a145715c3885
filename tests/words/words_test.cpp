#include "stt/words.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

struct MatchCase {
    std::vector<std::string> words;
    std::string text;
    std::string expected;
};

TEST(CustomWords, MatchingTable) {
    const std::vector<MatchCase> cases = {
        {{"Kubernetes"}, "kubernetes is great", "Kubernetes is great"},
        {{"Kubernetes"}, "kubernetis", "Kubernetes"},        // length 10, k = 2, distance 1
        {{"Kubernetes"}, "kubernetez,", "Kubernetes,"},
        {{"Kubernetes"}, "cubernetes", "cubernetes"},        // near matches share the first letter
        {{"Kubernetes"}, "kubernxtez", "Kubernetes"},        // distance 2 within k = 2
        {{"Kubernetes"}, "kubxrnxtzz", "kubxrnxtzz"},        // distance 3
        {{"Anna"}, "anna", "Anna"},
        {{"Anna"}, "ana", "ana"},                            // under five letters: exact only
        {{"Grafana"}, "grafna", "Grafana"},                  // 7 letters, k = 1
        {{"Grafana"}, "grafnaa", "grafnaa"},                 // distance 2
        {{"Markov", "Marlov"}, "marcov", "Markov"},          // a tie goes to the earlier word
        {{"Marlov", "Markov"}, "marcov", "Marlov"},
        {{"Tenzor", "tensor"}, "Tensor", "tensor"},          // an exact match beats a near one
        {{"Tenzor", "tensor"}, "tensor", "tensor"},
        {{"Dont"}, "don't", "don't"},                        // one token with its apostrophe
        {{"don’t"}, "DON’T stop", "don’t stop"},
        {{"State", "Art"}, "state-of-the-art", "State-of-the-Art"},
        {{"Kubernetes"}, "... -- !?", "... -- !?"},
        {{"Kubernetes"}, "", ""},
        {{"οδος"}, "ΟΔΟΣ", "οδος"},                          // final sigma folds to U+03C2
        {{"οδοσ"}, "ΟΔΟΣ", "ΟΔΟΣ"},                          // U+03C3 stays: no match
        {{"Zoë"}, "ZOË ok", "Zoë ok"},
        {{"K8s"}, "k8s", "K8s"},
        {{"Grafana"}, "grafana\xff grafna", "Grafana\xff Grafana"},  // an invalid byte separates
    };
    for (const MatchCase& c : cases) {
        EXPECT_EQ(apply_custom_words(c.words, c.text), c.expected) << c.words.front() << " / " << c.text;
    }
}

TEST(CustomWords, FoldingUsesFullLowerCase) {
    EXPECT_EQ(fold_word_case("ΟΔΟΣ"), U"οδος");
    EXPECT_EQ(fold_word_case("ΟΔΟΣ").back(), U'\u03C2');
    EXPECT_EQ(fold_word_case("İ").size(), 2u);  // dotted capital I lowers to i + combining dot
}

TEST(CustomWords, StreamingHoldsTheUnfinishedWord) {
    CustomWordStream stream({"world", "Kubernetes"});
    EXPECT_EQ(apply_custom_words_streaming(stream, "hello wor"), "hello ");
    EXPECT_EQ(stream.held, "wor");
    EXPECT_EQ(apply_custom_words_streaming(stream, "ld "), "world ");
    EXPECT_EQ(stream.held, "");
    EXPECT_EQ(apply_custom_words_streaming(stream, "again"), "");
    EXPECT_EQ(stream.held, "again");
    EXPECT_EQ(flush_custom_words(stream), "again");
    EXPECT_EQ(stream.held, "");

    // A word split across two pieces is matched whole.
    EXPECT_EQ(apply_custom_words_streaming(stream, " Kub"), " ");
    EXPECT_EQ(apply_custom_words_streaming(stream, "ernetis "), "Kubernetes ");
    // Any White_Space counts, here a no-break space.
    EXPECT_EQ(apply_custom_words_streaming(stream, "kubernetes\u00a0ok"), "Kubernetes\u00a0");
    EXPECT_EQ(stream.held, "ok");
    EXPECT_EQ(apply_custom_words_streaming(stream, ""), "");
}

TEST(WordSpeakers, AssignmentTable) {
    const std::vector<SpeakerSegment> two = {{0, 16000, 0}, {16000, 32000, 1}};
    struct Case {
        std::string name;
        std::vector<SpeakerSegment> segments;
        std::string words;     // the words array
        std::string expected;  // the written words array
    };
    const std::vector<Case> cases = {
        {"equal overlap goes to the higher slot", two, R"([{"w":"a","start":0.5,"end":1.5}])",
         R"([{"end":1.5,"speaker":1,"start":0.5,"w":"a"}])"},
        {"widened by 6400 samples", {{0, 27200, 3}}, R"([{"w":"a","start":2.0,"end":2.2}])",
         R"([{"end":2.2,"speaker":3,"start":2.0,"w":"a"}])"},
        {"too far even widened", {{0, 24000, 3}}, R"([{"w":"a","start":2.0,"end":2.2}])",
         R"([{"end":2.2,"start":2.0,"w":"a"}])"},
        {"negative start counts from 0", {{0, 8000, 2}}, R"([{"w":"a","start":-3,"end":0.25}])",
         R"([{"end":0.25,"speaker":2,"start":-3,"w":"a"}])"},
        {"missing, null and text times", two,
         R"([{"w":"a","end":1},{"w":"b","start":null,"end":1},{"w":"c","start":"0","end":1}])",
         R"([{"end":1,"w":"a"},{"end":1,"start":null,"w":"b"},{"end":1,"start":"0","w":"c"}])"},
        {"slot 9 never counts", {{0, 32000, 9}}, R"([{"w":"a","start":0.5,"end":1.5}])",
         R"([{"end":1.5,"start":0.5,"w":"a"}])"},
        {"an existing speaker stays without overlap", {}, R"([{"w":"a","start":0.5,"end":1.5,"speaker":5}])",
         R"([{"end":1.5,"speaker":5,"start":0.5,"w":"a"}])"},
        {"an existing speaker is replaced", two, R"([{"w":"a","start":0.1,"end":0.2,"speaker":5}])",
         R"([{"end":0.2,"speaker":0,"start":0.1,"w":"a"}])"},
        {"the larger overlap wins", {{0, 20000, 4}, {20000, 32000, 1}}, R"([{"w":"a","start":0.5,"end":1.5}])",
         R"([{"end":1.5,"speaker":4,"start":0.5,"w":"a"}])"},
        {"huge times saturate", {{0, 32000, 6}}, R"([{"w":"a","start":1e300,"end":1e301}])",
         R"([{"end":1e+301,"start":1e+300,"w":"a"}])"},
    };
    for (const Case& c : cases) {
        std::string input = R"([{"text":"t","words":)" + c.words + "}]";
        auto out = assign_word_speakers(input, c.segments);
        ASSERT_TRUE(out) << c.name << ": " << out.error();
        EXPECT_EQ(*out, R"([{"text":"t","words":)" + c.expected + "}]") << c.name;
    }
}

TEST(WordSpeakers, OnlyTheFirstClipIsLabelled) {
    auto out = assign_word_speakers(
        R"([{"words":[{"w":"a","start":0,"end":1}]},{"words":[{"w":"b","start":0,"end":1}]}])", {{0, 16000, 2}});
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"([{"words":[{"end":1,"speaker":2,"start":0,"w":"a"}]},{"words":[{"end":1,"start":0,"w":"b"}]}])");
}

TEST(WordSpeakers, ShapesWithoutWordsAreRefused) {
    for (const char* text : {"[]", "{}", R"([{"text":"x"}])", R"([{"words":{}}])", R"([1])"}) {
        auto out = assign_word_speakers(text, {});
        ASSERT_FALSE(out) << text;
        EXPECT_EQ(out.error(), "no words array");
    }
    EXPECT_FALSE(assign_word_speakers("[{\"words\": [", {}));
}

TEST(CustomWordsResult, RewritesTextsAndWords) {
    CustomWords words({"Grafana"});
    auto out = apply_custom_words_to_result(
        R"([ {"words": [{"w": "grafna,", "start": 0.3, "end": 1}, {"w": 5}], "text": "open grafna now", "x": [1.0, 2]}, 7 ])",
        words);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, R"([{"text":"open Grafana now","words":[{"end":1,"start":0.3,"w":"Grafana,"},{"w":5}],"x":[1.0,2]},7])");
    // No match: still compact with sorted keys.
    EXPECT_EQ(apply_custom_words_to_result(R"([{"words": [], "text": "x"}])", words), R"([{"text":"x","words":[]}])");
    EXPECT_EQ(apply_custom_words_to_result("not json", words), std::nullopt);
    EXPECT_EQ(apply_custom_words_to_result(R"({"text":"grafna"})", words), std::nullopt);
}

}  // namespace
}  // namespace vl
