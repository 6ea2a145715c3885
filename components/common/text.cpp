/*
 * Checks, repairs, encodes and decodes UTF-8, and trims white space by code point. The strict
 * rules live in sequence_length, whose signed result drives is_valid_utf8, utf8_error and
 * utf8_lossy: a positive value is a step over a valid sequence, a negative one the size of a bad
 * part. next_code_point does no such checking, so trim_white_space, which relies on it, needs text
 * already known to be valid.
 */
#include "common/text.h"

namespace vl {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

namespace {

// Length of the valid sequence starting at `i`, or the length of its maximal invalid subpart
// negated (at least 1) when it is not valid.
int sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    int need;
    // Only the first continuation byte has a narrowed range. It shuts out overlong forms (E0 80,
    // F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else return -1;
    for (int k = 1; k <= need; ++k) {
        // k bytes were good so far, counting the lead, so -k spans just those and the offending
        // byte is examined afresh. E2 82 41 gives -2, and 41 is then read as a letter.
        if (i + k >= s.size()) return -k;
        unsigned char b = byte(i + k);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        int n = sequence_length(bytes, i);
        if (n < 0) return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        int n = sequence_length(bytes, i);
        if (n > 0) {
            i += static_cast<size_t>(n);
            continue;
        }
        auto len = static_cast<size_t>(-n);
        auto lead = static_cast<unsigned char>(bytes[i]);
        // A truncated sequence could still be completed by more input, so it has no error length.
        // E2 82 at the end qualifies; a final FF does not, because no further byte could make it
        // valid.
        bool ends_early = i + len >= bytes.size() && lead >= 0xC2 && lead <= 0xF4;
        return Utf8Error{i, ends_early ? std::nullopt : std::optional<size_t>(len)};
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        int n = sequence_length(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
        } else {
            // The three bytes are U+FFFD in UTF-8. Skipping -n, which is at least 1, guarantees
            // progress.
            out += "\xEF\xBF\xBD";
            i += static_cast<size_t>(-n);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // The lead byte takes the bits above the low six: U+00E9 becomes C3 A9. No branch rejects
        // surrogates or values above U+10FFFF.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

char32_t next_code_point(std::string_view text, size_t& pos) {
    auto b0 = static_cast<unsigned char>(text[pos]);
    // The lead byte alone decides the length, and `pos` must be below text.size() on entry.
    int extra = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    ++pos;
    for (int k = 0; k < extra && pos < text.size(); ++k, ++pos)
        c = (c << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
    return c;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // `start` has been moved back over continuation bytes to a lead byte, so a multi-byte
        // space such as U+3000 is decoded and dropped whole.
        size_t probe = start;
        if (!is_white_space(next_code_point(text, probe))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace vl
