// Transcript export: a DOCX document (a ZIP package of three WordprocessingML parts written by
// our own ZIP writer over zlib's raw deflate) and plain text files.
//
// Both exports write a new file beside the target and rename it over the target once it is
// complete, so a failed export leaves any previous file untouched.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl {

// One paragraph: an optional bold label (written as "label: ") before the text.
struct DocxParagraph {
    std::optional<std::string> label;
    std::string text;
};

// A paragraph from {"text", "label"} or from the array [label or null, text]. The error is the
// JSON reader's explanation ("missing field `text`", "invalid type: …", "invalid length …").
Result<DocxParagraph> docx_paragraph_from_json(const nlohmann::json& value);
Result<std::vector<DocxParagraph>> docx_paragraphs_from_json(const nlohmann::json& value);

// The two fixed parts of the package.
extern const std::string_view docx_content_types_xml;  // "[Content_Types].xml", 429 bytes
extern const std::string_view docx_package_rels_xml;   // "_rels/.rels", 297 bytes

// One WordprocessingML run with the text escaped; characters XML 1.0 forbids are dropped.
std::string docx_run(std::string_view text, bool bold);
// "word/document.xml": the optional Heading1 title, then one paragraph per entry.
std::string docx_document_xml(const std::optional<std::string>& title, const std::vector<DocxParagraph>& paragraphs);

// Writes the document to `path`. "could not write {path}: {reason}" on failure.
Result<> save_docx(const std::string& path, const std::optional<std::string>& title,
                   const std::vector<DocxParagraph>& paragraphs);
// Writes `contents` byte for byte to `path`. "could not write {path}: {reason}" on failure.
Result<> save_text_file(const std::string& path, std::string_view contents);

}  // namespace vl
