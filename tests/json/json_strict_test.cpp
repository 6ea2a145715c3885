/*
 * Pins the strict JSON reader and writer to exact results: fault wording with line and column,
 * number kinds, nesting limits, duplicate keys, escapes and the text of numbers. Fault checks go
 * through one helper that turns either outcome of a parse into a string, while the value checks
 * look into the parsed nlohmann document itself. Reader and writer also meet in round trips, so a
 * change to number formatting can fail reader tests too. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/json_strict.h"

namespace {

using nlohmann::json;
namespace sj = vl::json;

// A successful parse comes back as "ok: " plus the value written out again, so one string
// comparison covers both outcomes and an unexpected success shows what was read.
std::string fault_of(std::string_view text, const sj::ReadOptions& options = {}) {
    auto value = sj::parse(text, options);
    if (value) return "ok: " + sj::write(*value);
    return value.error().text();
}

// The cases fill these strings from plain literals, which end at the first NUL; an input
// containing one would need an explicit length.
struct FaultCase {
    std::string input;
    std::string expected;
};

TEST(StrictReader, FaultTextsAndPositions) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"trux", "expected ident at line 1 column 4"},
        {"}", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1x", "trailing characters at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC3(\"", "invalid unicode code point at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n  \"a\": [1,\n  2,]\n}", "trailing comma at line 3 column 5"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault_of(c.input), c.expected) << c.input;
}

TEST(StrictReader, NumberKindsAndValues) {
    // The checks below use positions in this list. It walks both integer limits and one step past
    // each, then negative zero, whole numbers in exponent form, and exponents too small for a
    // double.
    auto v = sj::parse_text("[0, 7, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808, "
                            "-9223372036854775809, -0, 1.5, 1e2, 1e-400, -1e-400, 0e99999999999]");
    ASSERT_TRUE(v) << v.error();
    const auto& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[2].get<uint64_t>(), UINT64_MAX);
    // One past the unsigned 64-bit maximum becomes a double instead of a fault.
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_DOUBLE_EQ(a[3].get<double>(), 18446744073709551616.0);
    EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
    EXPECT_EQ(a[5].get<int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[6].is_number_float());
    // Negative zero has to be a double, since an integer would lose the sign. The sign is tested
    // by signbit because -0.0 compares equal to 0.0.
    EXPECT_TRUE(a[7].is_number_float());
    EXPECT_TRUE(std::signbit(a[7].get<double>()));
    EXPECT_TRUE(a[9].is_number_float());
    // Underflow gives zero and keeps the sign, whereas overflow such as 1e400 is a fault. A zero
    // mantissa stays zero however large its exponent.
    EXPECT_EQ(a[10].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(a[11].get<double>()));
    EXPECT_EQ(a[12].get<double>(), 0.0);
    // Doubles with whole values keep a ".0" or an exponent, so the number's kind survives being
    // written and read again.
    EXPECT_EQ(sj::write(a), "[0,7,18446744073709551615,1.8446744073709552e19,-1,-9223372036854775808,"
                            "-9.223372036854776e18,-0.0,1.5,100.0,0.0,-0.0,0.0]");
}

// By default 127 open containers are accepted and the 128th is refused at its opening bracket.
// Each `{"a":` takes 5 bytes, so the 128th brace is at 127 * 5 + 1 = 636.
TEST(StrictReader, DepthLimit) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(sj::parse(ok));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(fault_of(deep), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(fault_of(objects), "recursion limit exceeded at line 1 column 636");
    sj::ReadOptions shallow;
    shallow.max_depth = 2;
    EXPECT_EQ(fault_of("[[1]]", shallow), "ok: [[1]]");
    EXPECT_EQ(fault_of("[[[1]]]", shallow), "recursion limit exceeded at line 1 column 3");
}

TEST(StrictReader, DuplicateKeysAndByteOrderMark) {
    // Without an option the last value wins.
    EXPECT_EQ(fault_of("{\"a\":1,\"a\":2}"), "ok: {\"a\":2}");
    sj::ReadOptions refuse;
    refuse.duplicate_keys = sj::DuplicateKeys::refuse;
    // Column 10 is the closing quote of the second key, so the duplicate is refused before its
    // value is read.
    EXPECT_EQ(fault_of("{\"a\":1,\"a\":2}", refuse), "duplicate field `a` at line 1 column 10");
    sj::ReadOptions top_only;
    // Depth 1 is the outermost object. The inner `gpu` pair is at depth 2 and passes, as does the
    // repeated `x`, where the last value replaces the whole inner object.
    top_only.refuse_duplicate = [](size_t depth, std::string_view key) { return depth == 1 && key == "gpu"; };
    EXPECT_EQ(fault_of("{\"x\":{\"gpu\":1,\"gpu\":2},\"x\":3}", top_only), "ok: {\"x\":3}");
    EXPECT_EQ(fault_of("{\"gpu\":1,\"gpu\":2}", top_only), "duplicate field `gpu` at line 1 column 14");
    sj::ReadOptions bom;
    bom.skip_byte_order_mark = true;
    EXPECT_EQ(fault_of("\xEF\xBB\xBF {\"a\":[]}", bom), "ok: {\"a\":[]}");
}

TEST(StrictReader, StringsAndEscapes) {
    // The raw literal hands the escapes to the reader untouched. The pair d83d, de00 joins into
    // the single code point U+1F600.
    auto v = sj::parse_text(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1], "é中");
    EXPECT_EQ((*v)[2], "😀");
    // Compared with an explicit length, because a "\0" literal would be taken as an empty string.
    EXPECT_EQ((*v)[3].get<std::string>(), std::string(1, '\0'));
}

TEST(StrictWriter, EscapesAndOrder) {
    json value = {{"b", "q\"\\/\x01\x1f\x7f é\n\r\t\b\f"}, {"a", json::array({true, nullptr, -3})}};
    EXPECT_EQ(sj::write(value), "{\"a\":[true,null,-3],\"b\":\"q\\\"\\\\/\\u0001\\u001f\x7f é\\n\\r\\t\\b\\f\"}");
}

TEST(StrictWriter, ShortestNumbers) {
    // The pairs 1e15 and 1e16, and 0.00001 and 0.000001, sit on either side of the switch to
    // exponent form. JSON has no NaN or infinity, so both become null.
    const std::pair<double, const char*> doubles[] = {
        {1500.0, "1500.0"}, {0.3, "0.3"}, {1e20, "1e20"}, {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},
        {1e16, "1e16"}, {123.456, "123.456"}, {0.0001, "0.0001"}, {0.00001, "0.00001"}, {0.000001, "1e-6"}, {-2.5, "-2.5"},
        {NAN, "null"}, {INFINITY, "null"}, {(double)0.3f, "0.30000001192092896"},
    };
    for (auto [d, text] : doubles) EXPECT_EQ(sj::format_double(d), text) << text;
    EXPECT_EQ(sj::format_float(0.8f), "0.8");
    EXPECT_EQ(sj::format_float(1.0f), "1.0");
    // As a float, 0.3 is the shortest text that identifies the value; widened to double, the same
    // value needs 0.30000001192092896, as in the table above.
    EXPECT_EQ(sj::format_float(0.3f), "0.3");
    EXPECT_EQ(sj::format_float(1e13f), "1e13");
    // Every written double reads back to the same bits.
    for (double d : {0.1, 1.0 / 3, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
        // The list includes the smallest subnormal, 5e-324, and the largest finite double, the
        // extremes of the range.
        auto back = sj::parse_text(sj::format_double(d));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->get<double>(), d);
    }
}

// Strings are shown in double quotes and numbers in backticks, while null and arrays are described
// by kind alone.
TEST(StrictWriter, TypeDescriptions) {
    EXPECT_EQ(sj::invalid_type(json("x"), "a boolean"), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(sj::describe_value(json(-1)), "integer `-1`");
    EXPECT_EQ(sj::describe_value(json(30.5)), "floating point `30.5`");
    EXPECT_EQ(sj::describe_value(json(nullptr)), "null");
    EXPECT_EQ(sj::describe_value(json::array()), "sequence");
}

}  // namespace
