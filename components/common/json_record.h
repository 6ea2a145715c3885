// Reading records (objects with fixed fields) from JSON text, with each fault placed in the text.
//
// The text is first checked by the strict reader (keys given twice refused, only white space
// after the value); then the caller's reading function walks it with a RecordReader. Faults read
// "{reason} at line L column C": "missing field `x`" at the closing brace of the object,
// "invalid type: …, expected …" and "invalid value: …, expected …" at the end of the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace vl::json {

class RecordReader {
public:
    explicit RecordReader(std::string_view text) : s_(text) {}

    std::string string();
    uint64_t u64();
    uint32_t u32();
    int64_t i64();
    // Any number, integer or fraction, stored as a 32-bit float.
    float f32();
    bool boolean();
    // A list of texts.
    std::vector<std::string> strings();

    // Calls `element` once for each element of an array, which must read that element.
    void array(const std::function<void()>& element);

    // Reads an object with the fields `keys` and then `optional_keys` (`what` names it in type
    // faults, e.g. "struct Artifact"). `field(i)` is called for the i-th key of the two lists and
    // must read its value; other keys are skipped; a key of `keys` that does not appear fails
    // with "missing field `{key}`".
    void object(std::string_view what, std::initializer_list<std::string_view> keys,
                const std::function<void(size_t index)>& field,
                std::initializer_list<std::string_view> optional_keys = {});

    // The same record written either as an object or as an array holding exactly the values of
    // `keys` in their order ("invalid length {n}, expected {what} with {k} elements" otherwise).
    void record(std::string_view what, std::initializer_list<std::string_view> keys,
                const std::function<void(size_t index)>& field);

    // Fails at the end of the value just read.
    [[noreturn]] void fail_value(std::string reason);

private:
    void skip_white();
    size_t value_end(size_t from) const;
    // Parses the next value as a generic JSON value and moves past it.
    nlohmann::json scalar();
    [[noreturn]] void fail_at(size_t index, std::string reason);

    std::string_view s_;
    size_t i_ = 0;
};

// Checks `text` with the strict reader, then runs `read` over it. Only the first fault counts.
Result<> read_records(std::string_view text, const std::function<void(RecordReader&)>& read);

}  // namespace vl::json
