// A strict JSON reader and a matching writer.
//
// The reader accepts exactly one JSON value (RFC 8259) with optional space, tab, line feed and
// carriage return around it, and describes a fault with a fixed text followed by
// " at line L column C" (the line counted from 1, the column in bytes from 1, naming the byte at
// which the fault was found). Numbers keep their kind: a non-negative integer that fits is an
// unsigned 64-bit integer, a negative one that fits a signed 64-bit integer, everything else
// (fractions, exponents, "-0", integers too large) a 64-bit float. Arrays and objects may be
// nested `max_depth` levels deep.
//
// The writer writes compact JSON with objects in the order the value holds them (byte order of
// the keys for nlohmann::json), strings with the minimal escapes, and floats in their shortest
// round-trip form ("1.0", "0.3", "1e20").
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl::json {

enum class DuplicateKeys {
    last_wins,  // the later value replaces the earlier one
    refuse,     // "duplicate field `{key}`"
};

struct ReadOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::last_wins;
    // When set, decides per key whether a repeated key is refused (true) or the later value wins;
    // `depth` is 1 for the members of the outermost object. Overrides `duplicate_keys`.
    std::function<bool(size_t depth, std::string_view key)> refuse_duplicate;
    // A UTF-8 byte-order mark before the value is skipped when true; otherwise it is an ordinary
    // byte and the text fails with "expected value at line 1 column 1".
    bool skip_byte_order_mark = false;
    // Opening a level deeper than this fails with "recursion limit exceeded".
    size_t max_depth = 127;
    // When false, arrays and objects are checked but come back empty (no duplicate check): a
    // text of any size is checked in constant memory.
    bool keep_members = true;
};

struct ParseFault {
    std::string reason;  // "EOF while parsing an object", "trailing characters", ...
    size_t line = 1;
    size_t column = 0;

    // "{reason} at line {line} column {column}"
    std::string text() const;
};

// Parses `text` (bytes; strings must hold valid UTF-8) into one value.
std::expected<nlohmann::json, ParseFault> parse(std::string_view text, const ReadOptions& options = {});

// The same with the fault already turned into its text.
Result<nlohmann::json> parse_text(std::string_view text, const ReadOptions& options = {});

// Compact JSON of `value`: no white space between tokens.
std::string write(const nlohmann::json& value);
void write(std::string& out, const nlohmann::json& value);

// A JSON string literal with its quotes: `"` and `\` escaped, \b \t \n \f \r, other control
// characters as \u00xx (lower-case hex); everything else, "/" and non-ASCII included, unchanged.
void write_string(std::string& out, std::string_view text);

// Shortest text that reads back as the same value: integral values keep ".0" ("1500.0"),
// exponents are written without "+" or leading zeros ("1e20", "1.5e-7"). Not finite: "null".
std::string format_double(double value);
std::string format_float(float value);

// How a value is named in type errors: "null", "boolean `true`", "integer `-1`",
// "floating point `30.5`", "string \"x\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

// "invalid type: {describe_value}, expected {expected}"
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

}  // namespace vl::json
