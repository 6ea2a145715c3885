/*
 * Walks JSON text that has already passed the strict check, so the scanning code steps over
 * brackets, commas and colons without testing for malformed input. read_records runs that check,
 * then hands a RecordReader to the caller, whose callbacks pull values in the order they appear.
 * The reads share one cursor, i_, which stands just past a value once it is read. A fault is
 * placed at the cursor and leaves the nested callbacks as an exception, which read_records turns
 * back into an error result.
 */
#include "common/json_record.h"

#include <fmt/format.h>

#include "common/json_strict.h"

namespace vl::json {
namespace {

// Carries a placed fault out of the caller's reading function.
struct RecordFault {
    std::string text;
};

// An `index` one past a value's last byte gives that byte's column counted from 1. In `[true]` the
// value ends at index 5, so the column is 5.
std::string place(std::string_view text, size_t index, std::string_view reason) {
    size_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < index && k < text.size(); ++k) {
        if (text[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return fmt::format("{} at line {} column {}", reason, line, index - line_start);
}

}  // namespace

void RecordReader::skip_white() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
}

// The index just past the value that begins at `from`; the text is known to be valid JSON.
size_t RecordReader::value_end(size_t from) const {
    // `from` must be on the value's first byte, because white space at depth 0 would end the scan
    // at once. For `[1,{"a":2}],` the depth goes 1, 2, 1, 0 and the scan stops at the final comma.
    size_t k = from;
    int depth = 0;
    do {
        char c = s_[k];
        if (c == '"') {
            // Strings are passed over whole, so brackets inside them leave the depth alone. The
            // byte after a backslash is skipped too, or an escaped quote would end the string
            // early.
            for (++k; s_[k] != '"'; ++k)
                if (s_[k] == '\\') ++k;
            ++k;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++k;
        } else if (c == '}' || c == ']') {
            --depth;
            ++k;
        } else if (depth > 0) {
            ++k;
        } else {
            // A number or literal outside any bracket has no closing byte of its own, so it runs
            // to the next delimiter or the end of the text.
            while (k < s_.size() && s_[k] != ',' && s_[k] != ']' && s_[k] != '}' && s_[k] != ' ' && s_[k] != '\n' &&
                   s_[k] != '\r' && s_[k] != '\t')
                ++k;
        }
    } while (depth > 0 && k < s_.size());
    return k;
}

nlohmann::json RecordReader::scalar() {
    skip_white();
    size_t end = value_end(i_);
    auto value = parse(s_.substr(i_, end - i_));
    // The cursor moves before the caller looks at the type, which is why a type fault is placed at
    // the end of the value.
    i_ = end;
    return value ? std::move(*value) : nlohmann::json();
}

void RecordReader::fail_at(size_t index, std::string reason) { throw RecordFault{place(s_, index, reason)}; }

void RecordReader::fail_value(std::string reason) { fail_at(i_, std::move(reason)); }

std::string RecordReader::string() {
    nlohmann::json value = scalar();
    if (!value.is_string()) fail_value(invalid_type(value, "a string"));
    return value.get<std::string>();
}

uint64_t RecordReader::u64() {
    nlohmann::json value = scalar();
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // The parser stores non-negative integers as unsigned, so an integer that gets here is
    // negative. `1.0` is a float and gets the type fault below.
    if (value.is_number_integer()) fail_value(fmt::format("invalid value: {}, expected u64", describe_value(value)));
    fail_value(invalid_type(value, "u64"));
}

uint32_t RecordReader::u32() {
    nlohmann::json value = scalar();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) return static_cast<uint32_t>(value.get<uint64_t>());
    // is_number_integer() also holds for unsigned values, so 4294967296 is reported here as out of
    // range, just like -1.
    if (value.is_number_integer()) fail_value(fmt::format("invalid value: {}, expected u32", describe_value(value)));
    fail_value(invalid_type(value, "u32"));
}

int64_t RecordReader::i64() {
    nlohmann::json value = scalar();
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(INT64_MAX))
        return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_unsigned()) fail_value(fmt::format("invalid value: {}, expected i64", describe_value(value)));
    fail_value(invalid_type(value, "i64"));
}

float RecordReader::f32() {
    nlohmann::json value = scalar();
    if (!value.is_number()) fail_value(invalid_type(value, "f32"));
    return static_cast<float>(value.get<double>());
}

bool RecordReader::boolean() {
    nlohmann::json value = scalar();
    if (!value.is_boolean()) fail_value(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::vector<std::string> RecordReader::strings() {
    std::vector<std::string> out;
    array([&] { out.push_back(string()); });
    return out;
}

void RecordReader::array(const std::function<void()>& element) {
    skip_white();
    // scalar() consumes the wrong value before fail_value reads the cursor, so the fault lands at
    // that value's end.
    if (s_[i_] != '[') fail_value(invalid_type(scalar(), "a sequence"));
    ++i_;
    for (;;) {
        skip_white();
        if (s_[i_] == ']') break;
        element();
        skip_white();
        if (s_[i_] == ',') ++i_;
    }
    ++i_;
}

void RecordReader::object(std::string_view what, std::initializer_list<std::string_view> keys,
                          const std::function<void(size_t)>& field,
                          std::initializer_list<std::string_view> optional_keys) {
    skip_white();
    if (s_[i_] != '{') fail_value(invalid_type(scalar(), what));
    ++i_;
    std::vector<bool> seen(keys.size());
    for (;;) {
        skip_white();
        if (s_[i_] == '}') break;
        if (s_[i_] == ',') {
            ++i_;
            continue;
        }
        // Keys go through the parser so that escapes are decoded before the comparison.
        std::string key = scalar().get<std::string>();
        skip_white();
        ++i_;  // ':'
        size_t index = 0;
        for (std::string_view k : keys) {
            if (k == key) break;
            ++index;
        }
        // Optional keys are numbered on from the required ones. With keys a, b and optional c, c
        // gets 2, and an unknown key ends at 3 and has its value skipped.
        if (index == keys.size())
            for (std::string_view k : optional_keys) {
                if (k == key) break;
                ++index;
            }
        if (index < keys.size()) seen[index] = true;
        if (index < keys.size() + optional_keys.size()) {
            field(index);
        } else {
            skip_white();
            i_ = value_end(i_);
        }
    }
    ++i_;
    // Checked after the closing brace, so fields may come in any order. The first one missing in
    // the order of `keys` is reported.
    size_t index = 0;
    for (std::string_view k : keys)
        if (!seen[index++]) fail_value(fmt::format("missing field `{}`", k));
}

void RecordReader::record(std::string_view what, std::initializer_list<std::string_view> keys,
                          const std::function<void(size_t)>& field) {
    skip_white();
    if (s_[i_] != '[') return object(what, keys, field);
    size_t count = 0;
    array([&] {
        // Tested before the element is read, so `field` never gets an index outside `keys`. With
        // two keys, `[1,2,3]` fails on the third element with length 3.
        if (count == keys.size())
            fail_value(fmt::format("invalid length {}, expected {} with {} elements", count + 1, what, keys.size()));
        field(count++);
    });
    if (count != keys.size())
        fail_value(fmt::format("invalid length {}, expected {} with {} elements", count, what, keys.size()));
}

Result<> read_records(std::string_view text, const std::function<void(RecordReader&)>& read) {
    if (auto checked = parse_text(text, {.duplicate_keys = DuplicateKeys::refuse}); !checked) return fail(checked.error());
    RecordReader reader(text);
    try {
        read(reader);
    } catch (const RecordFault& fault) {
        return fail(fault.text);
    }
    return {};
}

}  // namespace vl::json
