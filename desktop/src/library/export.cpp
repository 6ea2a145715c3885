/*
 * Turns labelled paragraphs into a three-part DOCX package and writes that, or plain text, to
 * disk. save_docx renders the document XML as one string first; ZipWriter then appends each part
 * to the descriptor that replace_file hands to its callback, and finish ends the archive with its
 * directory. ZipWriter keeps a running offset and collects directory records as entries are added,
 * so the adds come first and finish runs once, last. Errors travel up as text, and replace_file
 * puts the target path in front of them.
 */
#include "library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/process.h"
#include "common/text.h"
#include "core/command_args.h"

namespace vl {

// The part name here has to match the entry name that save_docx gives the document, with a leading
// slash added.
const std::string_view docx_content_types_xml =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" )"
    R"(ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(</Types>)";

// The target is relative to the package root, so unlike the part name above it has no leading
// slash.
const std::string_view docx_package_rels_xml =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" )"
    R"(Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" )"
    R"(Target="word/document.xml"/>)"
    R"(</Relationships>)";

namespace {

constexpr std::string_view document_head =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
constexpr std::string_view document_tail = "</w:body></w:document>";

// Pins the exact length of the opening markup, so an accidental edit to the literal fails to
// compile.
static_assert(document_head.size() == 146);

// Characters outside XML 1.0's Char production: C0 controls other than tab, line feed and
// carriage return, and the two non-characters U+FFFE and U+FFFF.
bool forbidden_in_xml(char32_t c) {
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

// Quotes are left as they are, so the result suits element text but not attribute values.
void append_escaped(std::string& out, std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        size_t start = pos;
        char32_t c = next_code_point(text, pos);
        switch (c) {
        case U'&': out += "&amp;"; break;
        case U'<': out += "&lt;"; break;
        case U'>': out += "&gt;"; break;
        default:
            // Copies the source bytes of the code point, start up to pos, instead of encoding it
            // again.
            if (!forbidden_in_xml(c)) out.append(text.substr(start, pos - start));
        }
    }
}

// ZIP fields are little-endian; shifting gives that order on any host. 0x0314 goes out as the
// bytes 14 03.
void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}

std::string io_error(int error_number) { return "i/o error: " + os_error_text(error_number); }

// A ZIP archive written front to back to a file: every entry deflated at level 6, dated
// 1980-01-01 00:00:00, with its CRC and sizes filled into the local header once written.
class ZipWriter {
public:
    // The descriptor is borrowed and not closed here. It must stand at the start of an empty,
    // seekable file, because offset_ counts from 0 and add patches headers by absolute position.
    explicit ZipWriter(int fd) : fd_(fd) {}

    // Writes a provisional header, streams the deflated data after it, then patches the header. A
    // failure leaves a partial entry in the file, so the caller has to give up the whole archive.
    Result<> add(std::string_view name, std::string_view data) {
        const uint64_t header_offset = offset_;
        // The checksum and sizes go in as zeros to hold their place; the compressed size is known
        // only after deflating.
        auto header = entry_header(0x04034b50, name, 0, 0, 0);
        if (auto w = write(header); !w) return w;

        z_stream z{};
        // Negative window bits ask zlib for raw deflate with a 32 KiB window and no zlib header or
        // trailer, which is what ZIP method 8 holds.
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return fail("deflate error: " + std::string(z.msg ? z.msg : "cannot start"));
        // The checksum covers the uncompressed bytes, as ZIP requires.
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                   static_cast<uInt>(data.size())));
        uint64_t compressed = 0;
        // zlib declares its input pointer non-const but only reads through it.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        char buffer[1 << 16];
        int rc;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            // All the input is already supplied, so every call asks to finish. Z_OK means the 64
            // KiB buffer filled up and more output is waiting; Z_STREAM_END means the last bytes
            // are out.
            rc = deflate(&z, Z_FINISH);
            size_t produced = sizeof buffer - z.avail_out;
            compressed += produced;
            if (auto w = write({buffer, produced}); !w) {
                deflateEnd(&z);
                return w;
            }
        } while (rc == Z_OK);
        // Releases the zlib state before rc is judged, so the error return below does not leak it.
        deflateEnd(&z);
        if (rc != Z_STREAM_END) return fail("deflate error: " + std::to_string(rc));

        // CRC-32, compressed and uncompressed size sit at offset 14 of the local header.
        std::string sizes;
        put32(sizes, crc);
        put32(sizes, static_cast<uint32_t>(compressed));
        put32(sizes, static_cast<uint32_t>(data.size()));
        // Offset 14 is the signature (4 bytes) plus five 2-byte fields: version, flags, method,
        // time and date. pwrite leaves the file position alone, so the next write still appends
        // after the compressed data.
        if (::pwrite(fd_, sizes.data(), sizes.size(), static_cast<off_t>(header_offset + 14)) !=
            static_cast<ssize_t>(sizes.size()))
            return fail(io_error(errno));

        std::string central = entry_header(0x02014b50, name, crc, static_cast<uint32_t>(compressed),
                                           static_cast<uint32_t>(data.size()));
        put16(central, 0);           // comment length
        put16(central, 0);           // disk number
        put16(central, 0);           // internal attributes
        // The upper 16 bits hold a Unix mode, which readers honour because the "made by" field
        // names Unix as the host system.
        put32(central, 0100644u << 16);  // external attributes: a regular file, 0644
        // Points back to the local header, which is how a reader gets from the directory to the
        // entry.
        put32(central, static_cast<uint32_t>(header_offset));
        central += name;
        // The entry is recorded only now, after its data and patched header are written, so the
        // directory never lists a failed one.
        central_ += central;
        ++entries_;
        return {};
    }

    // The central directory and the end-of-central-directory record.
    Result<> finish() {
        // Taken before the write, which moves offset_ past the directory.
        const uint64_t directory_offset = offset_;
        if (auto w = write(central_); !w) return w;
        std::string end;
        put32(end, 0x06054b50);
        put16(end, 0);  // this disk
        put16(end, 0);  // disk of the directory
        // Entries on this disk and entries in total; they are equal because the archive has a
        // single part.
        put16(end, entries_);
        put16(end, entries_);
        put32(end, static_cast<uint32_t>(central_.size()));
        put32(end, static_cast<uint32_t>(directory_offset));
        put16(end, 0);  // comment length
        return write(end);
    }

private:
    // The fields a local header and a central header share; the central one also carries the
    // "version made by" (Unix, 2.0) ahead of them. The local header ends with its name here.
    static std::string entry_header(uint32_t signature, std::string_view name, uint32_t crc, uint32_t compressed,
                                    uint32_t size) {
        const bool central = signature == 0x02014b50;
        std::string h;
        put32(h, signature);
        if (central) put16(h, 0x0314);
        put16(h, 20);      // version needed to extract: 2.0
        put16(h, 0);       // flags
        put16(h, 8);       // deflate
        put16(h, 0x0000);  // time 00:00:00
        // The date packs years since 1980 from bit 9, the month from bit 5 and the day in the low
        // bits: 0, 1 and 1 give 32 + 1 = 0x21.
        put16(h, 0x0021);  // date 1980-01-01
        put32(h, crc);
        put32(h, compressed);
        put32(h, size);
        put16(h, static_cast<uint16_t>(name.size()));
        put16(h, 0);  // extra field length
        // In a central record more fixed fields stand between these and the name, so add appends
        // the name itself.
        if (!central) h += name;
        return h;
    }

    Result<> write(std::string_view bytes) {
        auto w = write_all(fd_, bytes);
        if (!w) return fail("i/o error: " + w.error());
        // Advances only after a complete write, so offset_ matches the file position for the next
        // header.
        offset_ += bytes.size();
        return {};
    }

    int fd_;
    uint64_t offset_ = 0;
    // Directory records gathered by add and written in one piece by finish.
    std::string central_;
    uint16_t entries_ = 0;
};

// Replaces `path` as a whole (see write_file_atomically), with the export's error wording.
Result<> replace_file(const std::string& path, const std::function<Result<>(int fd)>& fill) {
    if (auto written = write_file_atomically(path, fill); !written)
        return fail(fmt::format("could not write {}: {}", path, written.error()));
    return {};
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Null counts as no label, whereas read_text refuses null.
Result<std::optional<std::string>> read_label(const nlohmann::json& value) {
    if (value.is_null()) return std::optional<std::string>();
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return std::optional<std::string>(value.get<std::string>());
}

Result<std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

}  // namespace

// In the object form the label may be absent and unknown keys are ignored; the array form needs
// exactly two elements, the label first. The pointers refer into `value`, so nothing is copied
// until the types are checked.
Result<DocxParagraph> docx_paragraph_from_json(const nlohmann::json& value) {
    const nlohmann::json* label = nullptr;
    const nlohmann::json* text = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("label"); it != value.end()) label = &*it;
        auto it = value.find("text");
        if (it == value.end()) return fail("missing field `text`");
        text = &*it;
    } else if (value.is_array()) {
        if (value.size() != 2)
            return fail(fmt::format("invalid length {}, expected struct DocxParagraph with 2 elements", value.size()));
        label = &value[0];
        text = &value[1];
    } else {
        return fail(invalid_type(value, "struct DocxParagraph"));
    }
    DocxParagraph paragraph;
    // The label is checked before the text, so if both have the wrong type the label's error is
    // the one returned.
    if (label) {
        auto l = read_label(*label);
        if (!l) return fail(l.error());
        paragraph.label = std::move(*l);
    }
    auto t = read_text(*text);
    if (!t) return fail(t.error());
    paragraph.text = std::move(*t);
    return paragraph;
}

// The first bad paragraph fails the whole list; an empty array gives an empty list.
Result<std::vector<DocxParagraph>> docx_paragraphs_from_json(const nlohmann::json& value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<DocxParagraph> paragraphs;
    paragraphs.reserve(value.size());
    for (const auto& item : value) {
        auto p = docx_paragraph_from_json(item);
        if (!p) return fail(p.error());
        paragraphs.push_back(std::move(*p));
    }
    return paragraphs;
}

std::string docx_run(std::string_view text, bool bold) {
    std::string run = "<w:r>";
    if (bold) run += "<w:rPr><w:b/></w:rPr>";
    // Without the preserve attribute a word processor may drop spaces at the ends of a run, such
    // as the one after a label's colon.
    run += R"(<w:t xml:space="preserve">)";
    append_escaped(run, text);
    run += "</w:t></w:r>";
    return run;
}

std::string docx_document_xml(const std::optional<std::string>& title, const std::vector<DocxParagraph>& paragraphs) {
    std::string xml(document_head);
    // A title that is present but empty still produces a heading paragraph.
    if (title) {
        xml += R"(<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)";
        xml += docx_run(*title, true);
        xml += "</w:p>";
    }
    for (const auto& p : paragraphs) {
        xml += "<w:p>";
        // An empty label is treated like none. Label "Anna" with text "Hi" gives a bold run "Anna:
        // " and then a plain run "Hi".
        if (p.label && !p.label->empty()) xml += docx_run(*p.label + ": ", true);
        xml += docx_run(p.text, false);
        xml += "</w:p>";
    }
    xml += document_tail;
    return xml;
}

Result<> save_docx(const std::string& path, const std::optional<std::string>& title,
                   const std::vector<DocxParagraph>& paragraphs) {
    const std::string document = docx_document_xml(title, paragraphs);
    return replace_file(path, [&](int fd) -> Result<> {
        ZipWriter zip(fd);
        // The content types part goes first by convention, and the document's entry name must
        // agree with the two fixed parts that refer to it.
        if (auto r = zip.add("[Content_Types].xml", docx_content_types_xml); !r) return r;
        if (auto r = zip.add("_rels/.rels", docx_package_rels_xml); !r) return r;
        if (auto r = zip.add("word/document.xml", document); !r) return r;
        return zip.finish();
    });
}

Result<> save_text_file(const std::string& path, std::string_view contents) {
    return replace_file(path, [&](int fd) { return write_all(fd, contents); });
}

}  // namespace vl
