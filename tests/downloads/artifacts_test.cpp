// Folder checks against artifact lists: the name rule, sizes, digests and sha256_file itself.
#include <gtest/gtest.h>


#include "common/process.h"
#include "models/downloads.h"
#include "support.h"
#include "tests/fixtures/process/checked_child.h"
#include "vibevoice/artifact.h"

namespace fs = std::filesystem;
using vl::Artifact;
using vl::testing::pattern_bytes;
using vl::testing::put_file;
using vl::testing::ScratchDir;
using vl::testing::sha256_hex;

namespace {

std::string sha256sum(const fs::path& path) {
    // sha256sum prints the digest, two separator characters and then the file name, so the first
    // 64 characters are the hex digest alone.
    return vl::fixture::run_program("/usr/bin/sha256sum", {path.string()}).out.substr(0, 64);
}

Artifact artifact_of(const std::string& name, std::string_view content) {
    return {name, sha256_hex(content), content.size()};
}

}  // namespace

TEST(Sha256File, MatchesSha256sumAcrossPieceBoundaries) {
    ScratchDir dir("sha");
    // Sizes are 0, 1048576, 1048577 and 3145728 bytes: empty input, an exact power of two, one
    // byte beyond it, and a larger whole multiple.
    for (size_t size : {size_t(0), size_t(1) << 20, (size_t(1) << 20) + 1, size_t(3) << 20}) {
        SCOPED_TRACE(size);
        fs::path file = dir.path() / ("f" + std::to_string(size));
        put_file(file, pattern_bytes(size));
        auto digest = vl::sha256_file(file);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, sha256sum(file));
        // An empty string would pass this check too; the comparison above is what pins the
        // digest's length and value.
        EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Both failures carry the system's own error text. On Linux a folder can be opened for reading
    // and fails only when read, with EISDIR.
    EXPECT_EQ(vl::sha256_file(dir.path() / "absent").error(), vl::os_error_text(ENOENT));
    EXPECT_EQ(vl::sha256_file(dir.path()).error(), vl::os_error_text(EISDIR));
    // A FIFO would block a plain open and read: it is refused at once.
    fs::path fifo = dir.path() / "fifo";
    // Creating the FIFO has to succeed, because an absent file is refused as well and the check
    // below would then prove nothing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(vl::sha256_file(fifo));
}

TEST(ArtifactNames, PlainRelativePathsOnly) {
    // Rejected are the empty name, rooted and drive-letter forms, a leading "." component, and
    // ".." in any position, with either slash as separator.
    for (const char* bad : {"", "../x", "C:\\x", "C:x", "/x", "\\x", "\\\\server\\share\\x", "\\\\?\\C:\\x", "./x",
                            ".", "a/../b", "a\\..\\b", "a/..", ".."}) {
        EXPECT_FALSE(vl::artifact_relative_path(bad)) << bad;
    }
    // The explicit length keeps the NUL inside the string. Built from the literal alone it would
    // end at "a", which is an ordinary name.
    EXPECT_FALSE(vl::artifact_relative_path(std::string("a\0b", 3)));
    struct Good {
        const char* name;
        const char* path;
    };
    // Accepted names come back normalised: backslashes become slashes, while repeated separators,
    // inner "." components and a trailing slash disappear. A component that merely starts with a
    // dot, such as ".b", is kept.
    for (auto [name, path] : {Good{"a//b", "a/b"}, Good{"a/./b", "a/b"}, Good{".hidden", ".hidden"},
                              Good{"a\\b", "a/b"}, Good{"a/", "a"}, Good{"x.onnx.data", "x.onnx.data"},
                              Good{"a/.b/c", "a/.b/c"}}) {
        auto p = vl::artifact_relative_path(name);
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(p->string(), path) << name;
    }
}

TEST(VerifyArtifact, SizesDigestsAndTheFirstFailure) {
    ScratchDir dir("verify");
    const std::string a = pattern_bytes(1000, 1), b = pattern_bytes(20, 2);
    put_file(dir.path() / "a.bin", a);
    put_file(dir.path() / "sub" / "b.txt", b);
    // The second entry is listed with a backslash but must find sub/b.txt on disk.
    std::vector<Artifact> files = {artifact_of("a.bin", a), artifact_of("sub\\b.txt", b)};
    EXPECT_TRUE(vl::verify_artifact(files, dir.path(), true));
    // An empty list passes here, whereas check_artifacts reports it as an error.
    EXPECT_TRUE(vl::verify_artifact({}, dir.path(), true));

    struct Case {
        const char* what;
        std::vector<Artifact> files;
        bool hashes;
        std::string error;  // empty: passes
    };
    Artifact upper = files[0];
    // Digests are compared case-sensitively, so the same value in capitals must fail once hashing
    // is on. The cast to unsigned char is needed because toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Artifact short_one = files[0];
    // The list now claims 1001 bytes for a file of 1000.
    short_one.bytes += 1;
    // Entries are checked in list order and the first failure is the one reported, so "gone.bin"
    // hides the bad path after it. "a/../a.bin" reduces to an existing file of the listed size,
    // which leaves the name rule as the reason to refuse it. A folder counts as present, hence
    // "wrong size" and not "missing".
    const std::vector<Case> cases = {
        {"one byte short", {short_one}, false, "wrong size for a.bin"},
        {"upper-case digest, hashes on", {upper}, true, "checksum failed for a.bin"},
        {"upper-case digest, hashes off", {upper}, false, ""},
        {"second missing, third a bad path", {files[0], {"gone.bin", "", 1}, {"a/../b", "", 1}}, false, "missing gone.bin"},
        {"a bad path first, even with no file", {{"../x", "", 0}, files[0]}, true, "invalid artifact path"},
        {"a/../b", {{"a/../a.bin", "", 1000}}, false, "invalid artifact path"},
        {"a folder in place of a file", {{"sub", "", 1}}, false, "wrong size for sub"},
    };
    for (auto& c : cases) {
        auto r = vl::verify_artifact(c.files, dir.path(), c.hashes);
        if (c.error.empty())
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        else
            EXPECT_EQ(r ? std::string("passed") : r.error(), c.error) << c.what;
    }
}

TEST(CheckArtifacts, TextsForTheUser) {
    ScratchDir dir("check");
    const std::string a = pattern_bytes(500, 3), b = pattern_bytes(70, 4);
    put_file(dir.path() / "a.bin", a);
    put_file(dir.path() / "b.bin", b);
    // An unlisted file in the folder must not make the check fail.
    put_file(dir.path() / "extra.bin", "not listed");
    // The check takes a path inside the model folder and looks for the listed files in its parent;
    // a bare "a.bin" has no parent and is refused.
    fs::path model = dir.path() / "a.bin";
    std::vector<Artifact> files = {artifact_of("a.bin", a), artifact_of("b.bin", b)};
    Artifact wrong_digest = files[0];
    // Swapping one digit keeps the digest 64 hex characters long yet guarantees that it differs.
    wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
    Artifact upper = files[1];
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string incomplete = "The model download is incomplete. Download it again.";
    const std::string unverified = "The model files could not be verified. Download them again.";
    struct Case {
        const char* what;
        std::vector<Artifact> files;
        fs::path model;
        bool verify;
        std::string error;
    };
    // Size problems and missing files share one text and digest mismatches another, while a bad
    // name keeps its own error. An absent file counts as 0 bytes, so an entry of size 0 passes
    // until hashing tries to open it. Each entry is finished, digest included, before the next one
    // starts: the wrong first digest is reported although the second file is missing.
    const std::vector<Case> cases = {
        {"all present", files, model, true, ""},
        {"no files", {}, model, false, "This model is not available to download yet."},
        {"no parent folder", files, "a.bin", false, "Invalid model folder."},
        {"bad first name, nothing on disk", {{"..\\x", "", 0}}, dir.path() / "none" / "m", false, "invalid artifact path"},
        {"a missing 0-byte file passes the size test", {{"zero.bin", sha256_hex(""), 0}}, model, false, ""},
        {"and fails at hashing", {{"zero.bin", sha256_hex(""), 0}}, model, true, vl::os_error_text(ENOENT)},
        {"a size differs", {{"a.bin", files[0].sha256, 499}}, model, false, incomplete},
        {"a file missing", {{"c.bin", "", 1}}, model, false, incomplete},
        {"upper-case digest", {upper}, model, true, unverified},
        {"wrong first digest beats a missing second", {wrong_digest, {"c.bin", "", 1}}, model, true, unverified},
        {"digests ignored without verify", {wrong_digest}, model, false, ""},
    };
    for (auto& c : cases) {
        auto r = vl::check_artifacts(c.files, c.model, c.verify);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.what;
    }
}

TEST(ArtifactComplete, SizeThenDigestOfTheFirstEntryOfThatName) {
    ScratchDir dir("complete");
    const std::string a = pattern_bytes(64, 5);
    put_file(dir.path() / "a.bin", a);
    put_file(dir.path() / "empty", "");
    std::vector<Artifact> digests = {artifact_of("a.bin", a), {"a.bin", std::string(64, '0'), 64}};
    // The same two entries in reverse order: the first one with the name decides, so the correct
    // digest behind it is never reached.
    std::vector<Artifact> shadowed = {{"a.bin", std::string(64, '0'), 64}, artifact_of("a.bin", a)};
    std::vector<Artifact> none;
    EXPECT_TRUE(vl::artifact_complete(dir.path(), "a.bin", 64, std::nullopt));
    EXPECT_TRUE(vl::artifact_complete(dir.path(), "a.bin", 64, digests));
    EXPECT_FALSE(vl::artifact_complete(dir.path(), "a.bin", 64, shadowed));
    // An empty list differs from nullopt: nullopt means that the size alone is enough, while a
    // list without the name makes the file incomplete.
    EXPECT_FALSE(vl::artifact_complete(dir.path(), "a.bin", 64, none));
    EXPECT_FALSE(vl::artifact_complete(dir.path(), "a.bin", 63, std::nullopt));
    // An absent file is incomplete even when 0 bytes are expected, unlike in the size test of
    // check_artifacts.
    EXPECT_FALSE(vl::artifact_complete(dir.path(), "b.bin", 0, std::nullopt));
    EXPECT_TRUE(vl::artifact_complete(dir.path(), "empty", 0, std::nullopt));

    auto items = vl::download_items(digests);
    // Entries of the same name are not merged, so both become items. The count must hold before
    // items[1] is read.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].name, "a.bin");
    EXPECT_EQ(items[1].bytes, 64u);
    EXPECT_TRUE(vl::download_items({}).empty());
}
