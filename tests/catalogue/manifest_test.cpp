/*
 * Tests the manifest reader on the built-in text and on small JSON texts put together here.
 * `manifest_with` gives a two-line body that lacks only `parity_verified`, so each test completes
 * or spoils it through the fields it passes in. `read_manifest` then yields a manifest or an error
 * text, which `error_of` flattens to one string for comparison. The expected columns depend on the
 * exact spelling of that body: one more space in its second line shifts them.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "vibevoice/manifest.h"

namespace {

// A manifest that was read becomes "(read)", so a case that should fail but succeeds shows as a
// plain text mismatch.
std::string error_of(const vl::Result<vl::Manifest>& m) { return m ? std::string("(read)") : m.error(); }

// As long as a SHA-256 in hex; it fills columns 78 to 141 of the second line, which the error
// cases count on.
const std::string digest(64, 'a');

// A one-file manifest with `extra` spliced in before the closing brace.
std::string manifest_with(const std::string& fields) {
    return "{\"schema\": 1, \"model_id\": \"vibevoice\", \"decoder\": \"d.gguf\", \"reference_revision\": \"r\",\n"
           " \"source_revision\": \"s\", \"files\": [{\"name\": \"d.gguf\", \"bytes\": 5, \"sha256\": \"" +
           digest + "\"}]" + fields + "}";
}

TEST(Manifest, BuiltInTextIsTheExpectedPack) {
    std::string_view text = vl::builtin_vibevoice_manifest_text();
    // The exact size and the CRLF line ends are part of the contract: a tool that converts line
    // ends changes the size and fails here.
    EXPECT_EQ(text.size(), 2481u);
    EXPECT_TRUE(text.ends_with("}\r\n"));
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') ASSERT_EQ(text[i - 1], '\r') << "bare line feed at " << i;

    vl::Manifest m = vl::builtin_vibevoice_manifest();
    EXPECT_EQ(m.schema, 1u);
    EXPECT_EQ(m.model_id, "vibevoice");
    EXPECT_TRUE(m.parity_verified);
    EXPECT_EQ(m.reference_revision, "4262d23d8a539a6530cf64fbd0b1751ef9a30853");
    EXPECT_EQ(m.source_revision, "1541f590c7099820f10ea012f48d2399282df69f");
    // Must stop the test on a mismatch, since `front()` and `back()` below are undefined on an
    // empty list.
    ASSERT_EQ(m.files.size(), 14u);
    EXPECT_EQ(m.decoder, m.files.front().name);
    EXPECT_EQ(m.files.back().name, "vocab.json");
    // The sum takes the type of the start value. A plain `0` would make it an `int`, which ends at
    // 2147483647, below this total.
    uint64_t total = std::accumulate(m.files.begin(), m.files.end(), uint64_t{0},
                                     [](uint64_t sum, const vl::Artifact& a) { return sum + a.bytes; });
    EXPECT_EQ(total, 2390387080u);
    for (const vl::Artifact& a : m.files) EXPECT_EQ(a.sha256.size(), 64u) << a.name;
}

TEST(Manifest, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    auto m = vl::read_manifest(manifest_with(", \"comment\": {\"x\": [1, 2]}, \"parity_verified\": false") + " \r\n");
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->parity_verified);
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].name, "d.gguf");
    EXPECT_EQ(m->files[0].bytes, 5u);
    EXPECT_EQ(m->files[0].sha256, digest);
}

TEST(Manifest, FaultsCarryTheReadersTextWithLineAndColumn) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string ok_tail = ", \"parity_verified\": true";
    // Columns count from 1 and point at the last character read. Without extra fields the closing
    // brace is column 145, where a missing field is noticed; `ok_tail` adds 25 characters, so the
    // key `"schema"` given again ends at 144 + 25 + 10 = 179.
    const Case cases[] = {
        {manifest_with(""), "missing field `parity_verified` at line 2 column 145"},
        {manifest_with(ok_tail + ", \"schema\": 1"), "duplicate field `schema` at line 2 column 179"},
        {manifest_with(ok_tail) + " x", "trailing characters at line 2 column 172"},
        {manifest_with(", \"parity_verified\": \"yes\""), "invalid type: string \"yes\", expected a boolean at line 2 column 170"},
        {"{\"schema\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {"{\"schema\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
        {"[]", "invalid type: sequence, expected struct Manifest at line 1 column 2"},
        {"{\"files\": [{\"name\": \"a\", \"bytes\": 1.5, \"sha256\": \"\"}]}",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
        {"{\"files\": [{\"name\": \"a\", \"bytes\": 18446744073709551616, \"sha256\": \"\"}]}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 54"},
        {"{\"files\": [{\"name\": \"a\", \"sha256\": \"\"}]}", "missing field `bytes` at line 1 column 38"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(vl::read_manifest(c.text)), c.error) << c.text;
}

TEST(Manifest, LargestSizesRead) {
    std::string text = manifest_with(", \"parity_verified\": true");
    // The replaced lengths, 11 here and 10 below, are those of the searched texts. Both new
    // numbers are the largest of their types; one more is refused in the cases above.
    text.replace(text.find("\"schema\": 1"), 11, "\"schema\": 4294967295");
    text.replace(text.find("\"bytes\": 5"), 10, "\"bytes\": 18446744073709551615");
    auto m = vl::read_manifest(text);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->schema, 4294967295u);
    EXPECT_EQ(m->files[0].bytes, 18446744073709551615u);
}

}  // namespace
