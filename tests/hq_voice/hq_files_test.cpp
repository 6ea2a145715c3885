/*
 * Checks the parsers that turn a pack's JSON texts into a config, a table of ids and voice styles,
 * working on strings without touching the disk. A result holds either the parsed value or an error
 * text, and many cases pin that text down to its line and column. Styles take two steps:
 * parse_style_file reads the nested data and dims, then check_style_tensor compares them and gives
 * flat values with a fixed shape of three. A caller has to run both before using a style.
 */
#include "speak/hq_files.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using vl::check_style_tensor;
using vl::parse_hq_config;
using vl::parse_style_file;
using vl::parse_unicode_indexer;
using vl::StyleTensor;

// A struct may be written as an object with named keys or as an array in field order, and the two
// forms may be mixed between levels. In an array the length must match exactly, while an object
// may hold unknown keys but not the same known key twice.
TEST(HqFiles, ConfigFormsAndFaults) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: loads as 44100, 512, 6, 24
    };
    // Columns count from 1 and point at the last character read. In the case with -1, the value
    // starts at column 22 and its digit is at column 23, which is reported. A missing field is
    // reported at the closing brace, as the object must end before the lack is certain. The form
    // feed is refused because JSON counts only space, tab, line feed and carriage return as white
    // space.
    const Case cases[] = {
        {R"({"ae":{"sample_rate":44100,"base_chunk_size":512},"ttl":{"chunk_compress_factor":6,"latent_dim":24}})",
         nullptr},
        // Keys in any order, unknown keys skipped wherever they are, white space around the value.
        {" \t\r\n{\"ttl\":{\"latent_dim\":24,\"x\":[1,{}],\"chunk_compress_factor\":6},\"note\":null,"
         "\"ae\":{\"base_chunk_size\":512,\"extra\":\"y\",\"sample_rate\":44100}}\n",
         nullptr},
        {R"([[44100,512],[6,24]])", nullptr},
        {R"({"ae":[44100,512],"ttl":{"chunk_compress_factor":6,"latent_dim":24}})", nullptr},
        {R"({"ae":{"sample_rate":44100.5,"base_chunk_size":512},"ttl":[6,24]})",
         "invalid type: floating point `44100.5`, expected u32 at line 1 column 28"},
        {R"({"ae":{"sample_rate":-1,"base_chunk_size":512},"ttl":[6,24]})",
         "invalid value: integer `-1`, expected u32 at line 1 column 23"},
        {R"({"ae":{"sample_rate":4294967296,"base_chunk_size":512},"ttl":[6,24]})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
        {R"({"ae":{"sample_rate":44100},"ttl":[6,24]})", "missing field `base_chunk_size` at line 1 column 27"},
        {R"({"ae":[44100,512],"ae":[1,2],"ttl":[6,24]})", "duplicate field `ae` at line 1 column 22"},
        {R"({"ae":[44100],"ttl":[6,24]})", "invalid length 1, expected struct HqAe with 2 elements at line 1 column 13"},
        {R"({"ae":[44100,512,7],"ttl":[6,24]})",
         "invalid length 3, expected struct HqAe with 2 elements at line 1 column 17"},
        {R"({"ae":"fast","ttl":[6,24]})", "invalid type: string \"fast\", expected struct HqAe at line 1 column 12"},
        {"\xEF\xBB\xBF[[44100,512],[6,24]]", "expected value at line 1 column 1"},
        {"[[44100,512],[6,24]] x", "trailing characters at line 1 column 22"},
        {"[[44100,512],[6,24]]\f", "trailing characters at line 1 column 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto cfg = parse_hq_config(c.text);
        if (!c.error) {
            // Stops the test here on failure, since reading the value of a failed result would be
            // invalid.
            ASSERT_TRUE(cfg.has_value()) << cfg.error();
            EXPECT_EQ(cfg->ae.sample_rate, 44100u);
            EXPECT_EQ(cfg->ae.base_chunk_size, 512u);
            EXPECT_EQ(cfg->ttl.chunk_compress_factor, 6u);
            EXPECT_EQ(cfg->ttl.latent_dim, 24u);
        } else {
            ASSERT_FALSE(cfg.has_value());
            EXPECT_EQ(cfg.error(), c.error);
        }
    }
}

TEST(HqFiles, UnicodeIndexer) {
    // The last two numbers are the ends of the signed 64-bit range, so ids must be read as
    // integers: a double would not hold the larger one exactly.
    auto ids = parse_unicode_indexer("[-1, -1, 5, 9223372036854775807, -9223372036854775808]");
    ASSERT_TRUE(ids.has_value()) << ids.error();
    EXPECT_EQ(*ids, (vl::UnicodeIndexer{-1, -1, 5, std::numeric_limits<int64_t>::max(),
                                        std::numeric_limits<int64_t>::min()}));

    // In turn: a fraction, a number one past the largest id, an object in place of the array, and
    // a second value after the first.
    for (const char* bad : {"[1, 2.5]", "[9223372036854775808]", "{\"0\": 1}", "[1] [2]"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_unicode_indexer(bad).has_value());
    }
    // The bracket is column 1 and the 19 digits fill columns 2 to 20, so the error points at the
    // last digit.
    EXPECT_EQ(parse_unicode_indexer("[9223372036854775808]").error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 20");
}

TEST(HqFiles, StyleFileForms) {
    // The keys stand in the opposite order to the array form and an unknown one lies between them,
    // so fields must be matched by name here.
    const char* object_form = R"({"style_dp": {"dims": [1, 1, 2], "data": [[[0.5, -2]]]}, "comment": "x",
        "style_ttl": {"data": [[[1, 2], [3, 4]], [[5, 6]]], "dims": [1, 2, 3]}})";
    // Without names, position decides: style_ttl comes first, and within a style data comes before
    // dims. The second style is an object, to show that the forms mix here too.
    const char* array_form = R"([[[[[1, 2], [3, 4]], [[5, 6]]], [1, 2, 3]], {"data": [[[0.5, -2]]], "dims": [1, 1, 2]}])";
    for (const char* text : {object_form, array_form}) {
        SCOPED_TRACE(text);
        auto file = parse_style_file(text);
        ASSERT_TRUE(file.has_value()) << file.error();
        // The data is nested as two planes although dims says 1 × 2 × 3. That passes because only
        // the total counts: 2 + 2 + 2 = 6 values.
        auto ttl = check_style_tensor(file->style_ttl);
        auto dp = check_style_tensor(file->style_dp);
        ASSERT_TRUE(ttl && dp);
        EXPECT_EQ(ttl->values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(ttl->shape, (std::array<uint64_t, 3>{1, 2, 3}));
        EXPECT_EQ(dp->values, (std::vector<float>{0.5f, -2.0f}));
    }

    // Exactly three levels of nesting, and every field required.
    const std::pair<const char*, const char*> faults[] = {
        {R"({"style_ttl": {"data": [[1, 2]], "dims": [1, 1, 2]}, "style_dp": [[[[1]]], [1, 1, 1]]})",
         "invalid type: integer `1`, expected a sequence at line 1 column 26"},
        {R"({"style_ttl": {"data": [[[1]]], "dims": [1, 1, 1]}})", "missing field `style_dp` at line 1 column 51"},
        {R"({"style_ttl": {"data": [[["1"]]], "dims": [1, 1, 1]}, "style_dp": [[[[1]]], [1, 1, 1]]})",
         "invalid type: string \"1\", expected f32 at line 1 column 29"},
    };
    for (auto [text, error] : faults) {
        SCOPED_TRACE(text);
        // These faults already stop the parse, so check_style_tensor is never reached. In the
        // first, the number sits at the third level, where a row is expected.
        auto file = parse_style_file(text);
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error(), error);
    }
}

TEST(HqFiles, StyleTensorCheck) {
    const uint64_t huge = uint64_t(1) << 32;
    struct Case {
        StyleTensor tensor;
        const char* error;  // nullptr: accepted
    };
    // Two rules are tested: exactly three dims, and a product of dims equal to the number of
    // values. The count of dims is judged first, so 1 × 2 × 3 × 1 fails by its four dims although
    // its product is 6. Five values for 1 × 2 × 3 fail by the product.
    const Case cases[] = {
        {{{{{1, 2, 3, 4, 5, 6}}}, {1, 2, 3}}, nullptr},
        {{{{{1, 2}, {3, 4}}, {{5, 6}}}, {1, 2, 3}}, nullptr},  // ragged, right total
        {{{}, {0, 4, 4}}, nullptr},                          // a zero dimension and no data
        {{{{{1}}}, {}}, "voice style with 0 dims"},
        {{{{{1}}}, {1, 256}}, "voice style with 2 dims"},
        {{{{{1, 2, 3, 4, 5, 6}}}, {1, 2, 3, 1}}, "voice style with 4 dims"},  // even though the data fits
        {{{{{1, 2, 3, 4, 5}}}, {1, 2, 3}}, "voice style data does not match its dims"},
        // 2^32 × 2^32 × 2 wraps to 0 in 64 bits, which an empty data would otherwise match.
        {{{}, {huge, huge, 2}}, "voice style data does not match its dims"},
    };
    for (const auto& c : cases) {
        auto checked = check_style_tensor(c.tensor);
        if (!c.error) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            // Accepted cases have three dims, so the first one exists to compare.
            EXPECT_EQ(checked->shape[0], c.tensor.dims[0]);
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace
