// Event emission: names, payload texts in both key-order styles, floats, and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/events.h"

namespace {

// Sends events through the emit helpers into a recording target and compares names and payloads as
// exact text, since key order and number format are part of what is checked. The recorder tests
// the name before it stores anything, so a refused event leaves no entry and the failure goes back
// through the helper to the test. Accepted events stay in sending order, which lets a test compare
// a whole run with one list.
struct Recorder : vl::EventTarget {
    std::vector<std::pair<std::string, std::string>> sent;
    vl::Result<> emit(std::string_view event, std::string payload) override {
        if (auto ok = vl::check_event_name(event); !ok) return ok;
        // The name arrives as a view, so it is copied into a string that outlives the call.
        sent.emplace_back(event, std::move(payload));
        return {};
    }
};

using Pair = std::pair<std::string, std::string>;

TEST(Emit, TypedPayloadsKeepTheirKeyOrder) {
    Recorder r;
    ASSERT_TRUE(vl::emit_stt_text(r, "stt:text", {"hello", true, 3}));
    // An absent speaker is sent as null; the key is not left out.
    ASSERT_TRUE(vl::emit_stt_speaker(r, {4, std::nullopt}));
    // The one-byte speaker number has to appear as the number 3, not as a character.
    ASSERT_TRUE(vl::emit_stt_speaker(r, {5, uint8_t(3)}));
    ASSERT_TRUE(vl::emit_speak_progress(r, {7, "playing"}));
    ASSERT_TRUE(vl::emit_llm_status(r, {"ready", std::nullopt}));
    ASSERT_TRUE(vl::emit_speak_status(r, {"error", "no voice"}));
    ASSERT_TRUE(vl::emit_model_progress(r, "model:progress", {"q8", 10, 20}));
    // The last field, `cut`, is not given here and is still sent, as false.
    ASSERT_TRUE(vl::emit_llm_result(r, "llm:translated", {1, true, "hola", std::nullopt, 250}));
    ASSERT_TRUE(vl::emit_llm_result(r, "llm:summary", {2, true, "- one", std::nullopt, std::nullopt, true}));
    ASSERT_TRUE(vl::emit_file_result(r, {2, false, std::nullopt, "bad file"}));
    // A flag's payload is the bare JSON value, with no object around it.
    ASSERT_TRUE(vl::emit_flag(r, "overlay:pin", true));
    ASSERT_TRUE(vl::emit_flag(r, "overlay:visible", false));
    std::vector<Pair> expected = {
        {"stt:text", R"({"text":"hello","eou":true,"seq":3})"},
        {"stt:speaker", R"({"seq":4,"speaker":null})"},
        {"stt:speaker", R"({"seq":5,"speaker":3})"},
        {"speak:progress", R"({"id":7,"state":"playing"})"},
        {"llm:status", R"({"state":"ready","message":null})"},
        {"speak:status", R"({"state":"error","message":"no voice"})"},
        {"model:progress", R"({"quant":"q8","received":10,"total":20})"},
        {"llm:translated", R"({"id":1,"ok":true,"text":"hola","error":null,"ms":250,"cut":false})"},
        {"llm:summary", R"({"id":2,"ok":true,"text":"- one","error":null,"ms":null,"cut":true})"},
        {"file:result", R"({"id":2,"ok":false,"json":null,"error":"bad file"})"},
        {"overlay:pin", "true"},
        {"overlay:visible", "false"},
    };
    EXPECT_EQ(r.sent, expected);
}

TEST(Emit, GenericPayloadsHaveKeysInByteOrder) {
    Recorder r;
    nlohmann::json error;
    error["message"] = "disk full";
    error["quant"] = "q4";
    ASSERT_TRUE(vl::emit_event(r, "model:error", error));
    // The ordered object keeps liveAllowed, gpu, cpuRtf as written; converting it to plain json
    // sorts the keys, so cpuRtf comes out first.
    nlohmann::ordered_json hardware = {{"liveAllowed", true}, {"gpu", false}, {"cpuRtf", 0.5}};
    ASSERT_TRUE(vl::emit_event(r, "vibevoice:hardware", nlohmann::json(hardware)));
    // An empty object and null stay distinct payloads, "{}" and "null".
    ASSERT_TRUE(vl::emit_event(r, "session:stop", nlohmann::json::object()));
    ASSERT_TRUE(vl::emit_event(r, "stt:session-crashed", nullptr));
    std::vector<Pair> expected = {
        {"model:error", R"({"message":"disk full","quant":"q4"})"},
        {"vibevoice:hardware", R"({"cpuRtf":0.5,"gpu":false,"liveAllowed":true})"},
        {"session:stop", "{}"},
        {"stt:session-crashed", "null"},
    };
    EXPECT_EQ(r.sent, expected);
}

TEST(Emit, LevelIsTheShortestFloatOrNull) {
    // The value must be printed as a float: 0.3f widened to double would give 0.30000001192092896.
    // JSON has no infinity or NaN, so both become null.
    struct Case {
        float peak;
        const char* text;
    } cases[] = {{0.5f, R"({"peak":0.5})"},
                 {0.3f, R"({"peak":0.3})"},
                 {0.0f, R"({"peak":0})"},
                 {1e-7f, R"({"peak":1e-07})"},
                 {std::numeric_limits<float>::infinity(), R"({"peak":null})"},
                 {std::nanf(""), R"({"peak":null})"}};
    for (const auto& c : cases) {
        Recorder r;
        ASSERT_TRUE(vl::emit_stt_level(r, c.peak));
        EXPECT_EQ(r.sent, std::vector<Pair>({{"stt:level", c.text}})) << c.peak;
        // The exponent form 1e-07 must still be readable as JSON.
        EXPECT_NO_THROW((void)nlohmann::json::parse(r.sent[0].second));
    }
}

TEST(Emit, RefusedNamesAndUnserializablePayloadsSendNothing) {
    Recorder r;
    auto bad_name = vl::emit_event(r, "stt text", nullptr);
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: stt text");
    // The dot is refused as well as the space, and the typed helpers report the failure just as
    // the generic one does.
    EXPECT_FALSE(vl::emit_flag(r, "overlay.pin", true));
    EXPECT_FALSE(vl::emit_model_progress(r, "model progress", {"q", 1, 2}));
    EXPECT_TRUE(r.sent.empty());
    // One name with every permitted kind of character: both letter cases, digits and the four
    // marks.
    EXPECT_TRUE(vl::check_event_name("a-Z_0/9:x"));
}

// Texts that are not UTF-8 (a path, a library's error) are repaired, not dropped: a view that
// waits for the event gets it.
TEST(Emit, TextsThatAreNotUtf8AreRepaired) {
    Recorder r;
    // 0xff and 0xfe can never occur in UTF-8, and each becomes its own U+FFFD, the bytes ef bf bd.
    ASSERT_TRUE(vl::emit_stt_text(r, "stt:text", {"a\xff\xfe b", false, 0}));
    // The literal is split because the escape would otherwise take in the "d" as another hex
    // digit. 0xe9 opens a three-byte sequence that "d" cannot continue, so that one byte is
    // replaced and the "d" is kept.
    ASSERT_TRUE(vl::emit_file_result(r, {3, false, std::nullopt, std::string("engine not loaded: /m\xe9" "dia/x.so")}));
    EXPECT_EQ(r.sent,
              std::vector<Pair>({{"stt:text", "{\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd b\",\"eou\":false,\"seq\":0}"},
                                 {"file:result", "{\"id\":3,\"ok\":false,\"json\":null,\"error\":\"engine not loaded: "
                                                 "/m\xef\xbf\xbd" "dia/x.so\"}"}}));
    // The status payload gets the same repair when its text is built without sending an event.
    EXPECT_EQ(vl::status_payload_json({"error", std::string("failed to load /m\xe9" "dia/x.so")}).value(),
              "{\"state\":\"error\",\"message\":\"failed to load /m\xef\xbf\xbd" "dia/x.so\"}");
}

}  // namespace
