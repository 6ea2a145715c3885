/*
 * Checks the export code from three sides: the XML it builds in memory, the bytes of the saved
 * archive, and how saving behaves on disk. The XML tests compare whole strings, so head and tail
 * plus a literal body must match exactly. The archive tests save the shared sample, then walk the
 * ZIP records with u16, u32 and inflate_raw, and let unzip, zipinfo and a Python library read the
 * same kind of file. The disk tests use the fixture's scratch folder and its listing to see that
 * old files, links and permissions survive and that nothing extra is left there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library/export.h"
#include "tests/fixtures/process/checked_child.h"
#include "tests/library/scratch_dir.h"

namespace fs = std::filesystem;
using vl::DocxParagraph;

namespace {

// Binary mode keeps CR LF pairs as they are. A path that can't be opened also yields an empty
// string, so a check against "" doesn't by itself show that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    // The temporary stream truncates any old file and closes at the end of the statement, so the
    // bytes can be read back as soon as this returns.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Standard output of a shell command, and its exit status.
std::pair<std::string, int> run(const std::string& command) {
    auto run = vl::fixture::run_shell(command);
    return {run.out, run.code};
}

// Single quotes stop the shell from splitting at blanks or expanding anything in the path; the
// path itself must hold no single quote, since that would end the quoting.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class ExportTest : public ::testing::Test {
protected:
    // Everything in the folder, to see that no temporary file stays behind.
    std::vector<std::string> listing() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
        // A directory iterator promises no order, so the names are sorted to let tests compare
        // against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    ScratchDir scratch{"export"};
    // Must stay below scratch: members are initialised in the order they are declared, and this
    // one reads scratch.path().
    const fs::path root = scratch.path();
};

// No line break stands between the XML declaration and the root element: 55 bytes plus 91 bytes
// make the 146 checked below.
const std::string head =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
const std::string tail = "</w:body></w:document>";

// The two fixed parts are pinned by length; zipinfo must later report the same 429 and 297 bytes.
// With no title and no paragraphs the document is just head and tail, with no empty paragraph put
// in.
TEST(Docx, FixedPartsHaveTheirExactLengths) {
    EXPECT_EQ(vl::docx_content_types_xml.size(), 429u);
    EXPECT_EQ(vl::docx_package_rels_xml.size(), 297u);
    EXPECT_EQ(head.size(), 146u);
    EXPECT_EQ(vl::docx_document_xml(std::nullopt, {}), head + tail);
}

// An absent title gives no heading, while an empty one gives a heading with empty text. An empty
// label counts as no label, and a real one becomes its own bold run ending in a colon and a blank.
// In the last case the strings carry explicit lengths, 4 and 15, because one holds a NUL byte that
// would otherwise cut it short; its literal is split so that the letter after a hex escape isn't
// read as another hex digit.
TEST(Docx, DocumentPartFromTitleAndParagraphs) {
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::vector<DocxParagraph> paragraphs;
        std::string body;
    } cases[] = {
        {"empty title", "", {},
         R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve"></w:t></w:r></w:p>)"},
        {"no title, labelled and unlabelled", std::nullopt,
         {{"Speaker 1", "Hello"}, {std::nullopt, "Plain"}, {"", "Empty label"}, {std::nullopt, ""}},
         R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Speaker 1: </w:t></w:r>)"
         R"(<w:r><w:t xml:space="preserve">Hello</w:t></w:r></w:p>)"
         R"(<w:p><w:r><w:t xml:space="preserve">Plain</w:t></w:r></w:p>)"
         R"(<w:p><w:r><w:t xml:space="preserve">Empty label</w:t></w:r></w:p>)"
         R"(<w:p><w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)"},
        {"escaping", "Q&A <1>", {{"A&B", "x &amp; \"y\" 'z' <tag>\tline\nnext"}},
         R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>)"
         R"(<w:t xml:space="preserve">Q&amp;A &lt;1&gt;</w:t></w:r></w:p>)"
         R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">A&amp;B: </w:t></w:r>)"
         "<w:r><w:t xml:space=\"preserve\">x &amp;amp; \"y\" 'z' &lt;tag&gt;\tline\nnext</w:t></w:r></w:p>"},
        {"characters XML forbids are dropped", std::nullopt,
         {{std::string("\x01la\x1f", 4), std::string("a\x00" "b\x0b" "c\x0c" "d\r\xef\xbf\xbe" "e\xef\xbf\xbf", 15)}},
         R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">la: </w:t></w:r>)"
         "<w:r><w:t xml:space=\"preserve\">abcd\re</w:t></w:r></w:p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(vl::docx_document_xml(c.title, c.paragraphs), head + c.body + tail) << c.name;
}

// An object needs text, may leave out label or set it to null, and may carry unknown keys. An
// array is read by position, label first, and must have exactly two elements.
TEST(Docx, ParagraphsReadFromBothJsonForms) {
    using nlohmann::json;
    struct Case {
        json input;
        std::optional<std::string> label;
        std::string text;
        std::string error;
    } cases[] = {
        {json{{"text", "t"}, {"label", "L"}, {"extra", 1}}, "L", "t", ""},
        {json{{"text", "t"}, {"label", nullptr}}, std::nullopt, "t", ""},
        {json{{"text", "t"}}, std::nullopt, "t", ""},
        {json::array({"L", "t"}), "L", "t", ""},
        {json::array({nullptr, "t"}), std::nullopt, "t", ""},
        {json{{"label", "L"}}, {}, "", "missing field `text`"},
        {json(5), {}, "", "invalid type: integer `5`, expected struct DocxParagraph"},
        {json("t"), {}, "", "invalid type: string \"t\", expected struct DocxParagraph"},
        {json::array({"t"}), {}, "", "invalid length 1, expected struct DocxParagraph with 2 elements"},
        {json::array({nullptr, "t", "u"}), {}, "", "invalid length 3, expected struct DocxParagraph with 2 elements"},
        {json{{"text", 3}}, {}, "", "invalid type: integer `3`, expected a string"},
        {json{{"text", nullptr}}, {}, "", "invalid type: null, expected a string"},
        {json{{"text", "t"}, {"label", true}}, {}, "", "invalid type: boolean `true`, expected a string"},
        {json::array({"L", nullptr}), {}, "", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto p = vl::docx_paragraph_from_json(c.input);
        // An empty error in the table marks a case that must succeed; in the others label and text
        // are unused.
        if (c.error.empty()) {
            ASSERT_TRUE(p) << c.input.dump() << ": " << p.error();
            EXPECT_EQ(p->label, c.label) << c.input.dump();
            EXPECT_EQ(p->text, c.text) << c.input.dump();
        } else {
            ASSERT_FALSE(p) << c.input.dump();
            EXPECT_EQ(p.error(), c.error) << c.input.dump();
        }
    }
    // One list may mix both forms. The result is compared through the XML it renders to, which
    // shows labels and texts alike.
    auto list = vl::docx_paragraphs_from_json(json::parse(R"([["A", "x"], {"text": "y"}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(vl::docx_document_xml(std::nullopt, *list),
              vl::docx_document_xml(std::nullopt, {{"A", "x"}, {std::nullopt, "y"}}));
    EXPECT_EQ(vl::docx_paragraphs_from_json(json::object()).error(), "invalid type: map, expected a sequence");
    // One bad element fails the whole list, and the message is that element's own, without its
    // position.
    EXPECT_EQ(vl::docx_paragraphs_from_json(json::parse(R"([{"text": "a"}, 7])")).error(),
              "invalid type: integer `7`, expected struct DocxParagraph");
}

// ZIP fields are little-endian. The casts to uint8_t matter where char is signed: a byte such as
// 0xff would otherwise widen to a negative number and spoil the upper bits. Both at and at + 1
// must lie inside the string.
uint16_t u16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The low half comes first: the bytes 50 4b 03 04 give 0x4b50 and 0x0403, together 0x04034b50, the
// local header signature.
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

// Negative window bits tell zlib to expect a bare deflate stream, the form ZIP stores, with no
// zlib header or checksum. The output buffer has exactly the declared size, so a stream that holds
// more can't reach Z_STREAM_END. The check is an EXPECT because ASSERT can't be used in a function
// that returns a value.
std::string inflate_raw(const std::string& compressed, size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// Covers the paths that matter in one document: no label, a label with multi-byte text and markup
// characters, a control character that must vanish beside a tab that must stay, and an empty
// paragraph.
const std::vector<DocxParagraph> sample = {
    {std::nullopt, "New section. Speaker numbers restart here."},
    {"Speaker 1", "Grüße & <hello> \"world\" 🎉"},
    {"Speaker 2", std::string("bell\x07 and tab\tinside")},
    {std::nullopt, ""},
};

TEST_F(ExportTest, DocxArchiveIsByteExactAndRepeatable) {
    auto first = root / "a.docx", second = root / "b.docx";
    ASSERT_TRUE(vl::save_docx(first.string(), "Weekly call", sample));
    ASSERT_TRUE(vl::save_docx(second.string(), "Weekly call", sample));
    const std::string zip = read_file(first);
    // Equal bytes from two saves rule out anything that varies between them; the fixed time and
    // date checked below rule out a clock value that merely happened to match.
    EXPECT_EQ(zip, read_file(second));
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.docx", "b.docx"}));

    const std::string document = vl::docx_document_xml("Weekly call", sample);
    struct Entry {
        std::string name, content;
    } entries[] = {{"[Content_Types].xml", std::string(vl::docx_content_types_xml)},
                   {"_rels/.rels", std::string(vl::docx_package_rels_xml)},
                   {"word/document.xml", document}};

    // Local headers, each followed directly by its data.
    size_t at = 0;
    std::vector<size_t> offsets;
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        offsets.push_back(at);
        // Fatal, because a wrong signature means the offset is off and every later field would be
        // read from the wrong place.
        ASSERT_EQ(u32(zip, at), 0x04034b50u);
        EXPECT_EQ(u16(zip, at + 4), 20);      // version needed
        EXPECT_EQ(u16(zip, at + 6), 0);       // flags: no data descriptor, no UTF-8 flag
        EXPECT_EQ(u16(zip, at + 8), 8);       // deflate
        EXPECT_EQ(u16(zip, at + 10), 0);      // 00:00:00
        // DOS dates pack years since 1980 from bit 9, the month from bit 5 and the day below: 0 +
        // (1 << 5) + 1 = 0x21.
        EXPECT_EQ(u16(zip, at + 12), 0x21);   // 1980-01-01
        uint32_t crc = u32(zip, at + 14), csize = u32(zip, at + 18), size = u32(zip, at + 22);
        EXPECT_EQ(size, e.content.size());
        // The checksum covers the uncompressed content, not the deflated bytes that follow the
        // header.
        EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
        ASSERT_EQ(u16(zip, at + 26), e.name.size());
        EXPECT_EQ(u16(zip, at + 28), 0);      // no extra field
        EXPECT_EQ(zip.substr(at + 30, e.name.size()), e.name);
        // The fixed part of a local header is 30 bytes, then comes the name; with no extra field
        // the data starts right after it.
        size_t data = at + 30 + e.name.size();
        EXPECT_EQ(inflate_raw(zip.substr(data, csize), size), e.content);
        // The next header is expected at the very next byte, so padding between entries would fail
        // the signature check of the following round.
        at = data + csize;
    }
    // The central directory right after the data, then the end record and nothing more.
    const size_t directory = at;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(entries[i].name);
        ASSERT_EQ(u32(zip, at), 0x02014b50u);
        // The high byte 3 names the host system, the low byte 0x14 is 20, read as version 2.0.
        EXPECT_EQ(u16(zip, at + 4), 0x0314);  // made by Unix, 2.0
        EXPECT_EQ(u16(zip, at + 6), 20);
        EXPECT_EQ(u16(zip, at + 8), 0);
        EXPECT_EQ(u16(zip, at + 10), 8);
        EXPECT_EQ(u16(zip, at + 12), 0);
        EXPECT_EQ(u16(zip, at + 14), 0x21);
        // The directory record has two bytes more than the local header before these fields, the
        // "made by" version, hence 16 here against 14 there.
        EXPECT_EQ(zip.substr(at + 16, 12), zip.substr(offsets[i] + 14, 12));  // CRC and sizes as in the local header
        EXPECT_EQ(u16(zip, at + 30), 0);      // extra
        EXPECT_EQ(u16(zip, at + 32), 0);      // comment
        EXPECT_EQ(u16(zip, at + 34), 0);      // disk
        EXPECT_EQ(u16(zip, at + 36), 0);      // internal attributes
        // The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--; the lower 16,
        // the DOS attributes, stay zero.
        EXPECT_EQ(u32(zip, at + 38), 0100644u << 16);
        EXPECT_EQ(u32(zip, at + 42), offsets[i]);
        EXPECT_EQ(zip.substr(at + 46, entries[i].name.size()), entries[i].name);
        // A directory record is 46 bytes plus the name, as extra field and comment were just
        // checked to be empty.
        at += 46 + entries[i].name.size();
    }
    ASSERT_EQ(u32(zip, at), 0x06054b50u);
    EXPECT_EQ(u16(zip, at + 4), 0);
    EXPECT_EQ(u16(zip, at + 6), 0);
    EXPECT_EQ(u16(zip, at + 8), 3);
    EXPECT_EQ(u16(zip, at + 10), 3);
    // Three records of 46 bytes and names of 19, 11 and 17 bytes make a directory of 185 bytes.
    EXPECT_EQ(u32(zip, at + 12), at - directory);
    EXPECT_EQ(u32(zip, at + 16), directory);
    EXPECT_EQ(u16(zip, at + 20), 0);
    EXPECT_EQ(zip.size(), at + 22);
}

TEST_F(ExportTest, UnzipAndZipinfoAgreeWithTheHeaders) {
    auto path = root / "t.docx";
    ASSERT_TRUE(vl::save_docx(path.string(), "Title", sample));

    // Error output is merged in, so a failure message can show what the tool complained about.
    auto [test_out, test_rc] = run("unzip -t " + quoted(path) + " 2>&1");
    EXPECT_EQ(test_rc, 0) << test_out;
    EXPECT_NE(test_out.find("No errors detected"), std::string::npos) << test_out;

    auto [raw_info, info_rc] = run("zipinfo -v " + quoted(path) + " 2>&1");
    ASSERT_EQ(info_rc, 0) << raw_info;
    // Runs of blanks collapsed, so the checks do not depend on zipinfo's column widths.
    std::string info;
    // Drops a blank only when the last kept character is a blank too; line breaks and tabs stay.
    for (char c : raw_info)
        if (!(c == ' ' && !info.empty() && info.back() == ' ')) info += c;
    // Each expected phrase should appear once per archive entry, hence the count of 3 below.
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t p = info.find(needle); p != std::string::npos; p = info.find(needle, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("file system or operating system of origin: Unix"), 3u) << info;
    EXPECT_EQ(count("version of encoding software: 2.0"), 3u) << info;
    EXPECT_EQ(count("minimum software version required to extract: 2.0"), 3u) << info;
    EXPECT_EQ(count("compression method: deflated"), 3u) << info;
    EXPECT_EQ(count("file last modified on (DOS date/time): 1980 Jan 1 00:00:00"), 3u) << info;
    EXPECT_EQ(count("compression sub-type (deflation): normal"), 3u) << info;
    EXPECT_EQ(count("extended local header: no"), 3u) << info;
    EXPECT_EQ(count("length of extra field: 0 bytes"), 3u) << info;
    EXPECT_EQ(count("Unix file attributes (100644 octal): -rw-r--r--"), 3u) << info;
    EXPECT_EQ(count("There is no zipfile comment."), 1u) << info;
    EXPECT_NE(info.find("uncompressed size: 429 bytes"), std::string::npos) << info;
    EXPECT_NE(info.find("uncompressed size: 297 bytes"), std::string::npos) << info;
    // These are positions of first occurrences; ascending order means the entries are listed in
    // the order they were written.
    auto order = std::vector<size_t>{info.find("Central directory entry #1:"), info.find("[Content_Types].xml"),
                                     info.find("_rels/.rels"), info.find("word/document.xml")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << info;
}

TEST_F(ExportTest, DocumentOpensInAWordProcessorLibrary) {
    auto path = root / "read.docx";
    ASSERT_TRUE(vl::save_docx(path.string(), "Weekly call", sample));
    // Prints one item per paragraph: its style or null, then the text and boldness of each run.
    // Bold is unset on plain runs, so bool() turns that into false. ASCII-only JSON keeps the
    // output independent of the locale's encoding.
    write_file(root / "read.py",
               "import sys, json, docx\n"
               "d = docx.Document(sys.argv[1])\n"
               "def style(p):\n"
               "    ppr = p._p.pPr\n"
               "    return ppr.pStyle.val if ppr is not None and ppr.pStyle is not None else None\n"
               "print(json.dumps([[style(p), [[r.text, bool(r.bold)] for r in p.runs]]"
               " for p in d.paragraphs], ensure_ascii=True))\n");
    auto [out, rc] = run("/usr/bin/python3 " + quoted(root / "read.py") + " " + quoted(path) + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
    auto got = nlohmann::json::parse(out);
    // The label is a bold run apart from its text, the bell character is gone, and the empty
    // paragraph still has one empty run.
    auto expected = nlohmann::json::parse(R"([
        ["Heading1", [["Weekly call", true]]],
        [null, [["New section. Speaker numbers restart here.", false]]],
        [null, [["Speaker 1: ", true], ["Grüße & <hello> \"world\" 🎉", false]]],
        [null, [["Speaker 2: ", true], ["bell and tab\tinside", false]]],
        [null, [["", false]]]
    ])");
    EXPECT_EQ(got, expected) << out;
}

TEST_F(ExportTest, TextFileIsWrittenByteForByteAndReplacesTheOldOne) {
    auto path = root / "notes.srt";
    // Longer than the new contents, so a write that didn't shorten the file would leave a tail of
    // old letters.
    write_file(path, std::string(5000, 'o'));
    ::chmod(path.c_str(), 0640);
    const std::string contents = "1\r\n00:00:00,000 --> 00:00:01,000\r\nHallo Wörld\r\nno final break";
    ASSERT_TRUE(vl::save_text_file(path.string(), contents));
    EXPECT_EQ(read_file(path), contents);
    // The mode set on the old file must carry over to the new text.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    ASSERT_TRUE(vl::save_text_file(path.string(), ""));
    EXPECT_EQ(read_file(path), "");

    // A link at the path keeps pointing at the file it names, which gets the text.
    auto real = root / "real.txt", link = root / "link.txt";
    write_file(real, "old");
    fs::create_symlink(real, link);
    ASSERT_TRUE(vl::save_text_file(link.string(), "new"));
    // Renaming a new file onto the link's own path would turn the link into a regular file, so the
    // target has to be resolved first.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(real), "new");
    // Also proves that notes.srt still exists, which the comparison with an empty string above
    // can't.
    EXPECT_EQ(listing(), (std::vector<std::string>{"link.txt", "notes.srt", "real.txt"}));
}

// Both savers report the path, the system's text and the errno value: 2 for a missing parent
// folder, which isn't created, and 21 for a target that is itself a folder.
TEST_F(ExportTest, FilesThatCannotBeWrittenGiveTheSystemText) {
    auto missing = root / "no such folder" / "x.docx";
    EXPECT_EQ(vl::save_docx(missing.string(), std::nullopt, {}).error(),
              "could not write " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(vl::save_text_file(missing.string(), "x").error(),
              "could not write " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    fs::create_directory(root / "folder");
    EXPECT_EQ(vl::save_docx((root / "folder").string(), std::nullopt, {}).error(),
              "could not write " + (root / "folder").string() + ": Is a directory (os error 21)");
    EXPECT_EQ(vl::save_text_file((root / "folder").string(), "x").error(),
              "could not write " + (root / "folder").string() + ": Is a directory (os error 21)");
    EXPECT_EQ(listing(), (std::vector<std::string>{"folder"}));
}

// Names up to the longest the system allows, here 80-odd CJK characters.
TEST_F(ExportTest, LongFileNamesAreWritten) {
    std::string cjk;
    // Each character takes three bytes in UTF-8, and the limit of 255 counts bytes: 243 plus 7
    // gives 250, 243 plus 12 gives 255. A temporary name made by adding a suffix to the longest
    // one would be refused.
    for (int i = 0; i < 81; ++i) cjk += "字";  // 243 bytes
    for (const std::string& name : {cjk + "ab.docx", cjk + "abcdefgh.txt"}) {  // 250 and 255 bytes
        SCOPED_TRACE(name.size());
        auto path = root / name;
        auto written = name.ends_with(".docx") ? vl::save_docx(path.string(), "Title", {{"A", "text"}})
                                               : vl::save_text_file(path.string(), "text");
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(listing(), std::vector<std::string>{name});
        // Clears the folder so that the next round's listing holds one name again.
        fs::remove(path);
    }
}

// A write that fails part-way (here: the file size limit) leaves the previous file as it was.
TEST_F(ExportTest, FailedWriteKeepsThePreviousFile) {
    for (bool docx : {false, true}) {
        SCOPED_TRACE(docx ? "docx" : "text");
        auto path = root / (docx ? "keep.docx" : "keep.txt");
        write_file(path, "previous export");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        // The limit is set in a child because it applies to the whole process, and an unprivileged
        // one can't raise its hard limit again.
        pid_t child = fork();
        if (child == 0) {
            // By default this signal ends the process; ignored, it lets the write fail with an
            // error that the saver can report.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            // Letters in no pattern, so that even compressed the document outgrows the limit.
            std::string big(100000, 'x');
            // The xorshift state must not be zero, or it would stay zero. The fixed seed gives the
            // same letters in each run; at about 4.7 bits per letter, 100000 of them can't shrink
            // much below 58 KB, far over the 4096 bytes allowed.
            uint32_t state = 2463534242u;
            for (char& c : big) {
                state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                c = static_cast<char>('a' + state % 26);
            }
            auto result = docx ? vl::save_docx(path.string(), std::nullopt, {{std::nullopt, big}})
                               : vl::save_text_file(path.string(), big);
            // The result goes back through the pipe, which the file size limit doesn't touch,
            // since a failed check in the child wouldn't reach the parent's test report.
            std::string text = result ? "ok" : result.error();
            (void)!write(pipe_fds[1], text.data(), text.size());
            // Leaves without running destructors or exit handlers, so the copied fixture isn't
            // torn down a second time here.
            _exit(0);
        }
        // The parent must close its own write end, or the read loop would never see the end of the
        // data after the child exits.
        close(pipe_fds[1]);
        std::string reported;
        char buffer[512];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) reported.append(buffer, static_cast<size_t>(n));
        close(pipe_fds[0]);
        EXPECT_EQ(vl::fixture::wait_forked(child, "exporting child"), 0);
        // The archive path adds "i/o error: " before the system text, the plain text path doesn't.
        std::string expected = "could not write " + path.string() + ": " + (docx ? "i/o error: " : "") +
                               "File too large (os error 27)";
        EXPECT_EQ(reported, expected);
        EXPECT_EQ(read_file(path), "previous export");
        // With the kept file removed, anything still in the folder can only be a leftover of the
        // failed save.
        fs::remove(path);
        EXPECT_TRUE(fs::is_empty(root)) << "a temporary file stayed behind";
    }
}

}  // namespace
