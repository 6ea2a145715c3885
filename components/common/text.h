// UTF-8 helpers several areas share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl {

// Unicode's White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing White_Space characters; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Valid UTF-8 unchanged; each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Where UTF-8 decoding first fails: the length of the valid prefix, and the length of the
// invalid sequence there, or none when the input ends inside a sequence.
struct Utf8Error {
    size_t valid_up_to = 0;
    std::optional<size_t> error_len;
};
std::optional<Utf8Error> utf8_error(std::string_view bytes);

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, size_t& pos);

}  // namespace vl
