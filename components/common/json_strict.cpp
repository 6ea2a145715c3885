/*
 * Parses JSON text strictly into nlohmann values and writes such values back as compact text.
 * parse() runs a recursive descent Parser whose methods share one cursor and one depth counter;
 * the first fault is thrown as a byte index and turned into a line and column only at the end. The
 * writing half is separate: write_value recurses over a value and leaves strings to write_string
 * and floats to format_shortest. Integers and floats stay distinct in both directions, so a float
 * is written with a point or an exponent. The describing functions at the end reuse the writers to
 * word type faults.
 */
#include "common/json_strict.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/text.h"

namespace vl::json {
namespace {

using nlohmann::json;

// Thrown inside the parser only; parse() turns it into its result.
struct Fault {
    // Null only when `owned_reason` holds the text; describe() looks at `owned_reason` first and
    // so never builds a string from null.
    const char* reason;
    std::string owned_reason;
    size_t index;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Parser {
public:
    Parser(std::string_view text, const ReadOptions& options) : s_(text), options_(options) {}

    json run() {
        // The three skipped bytes still count towards the columns of the first line, since
        // describe() counts from the start of the text.
        if (options_.skip_byte_order_mark && s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        json value = parse_value();
        skip_white();
        if (i_ < s_.size()) fail_peek("trailing characters");
        return value;
    }

    ParseFault describe(const Fault& fault) const {
        // The column counts the bytes of the fault's line up to and including the byte named.
        size_t index = fault.index;
        size_t line_start = 0;
        size_t line = 1;
        // `index` is the number of bytes up to and including the one at fault. For `[1 2]` the
        // fault is at the 2, which has index 4 and so column 4. A fault on a newline byte itself
        // is given as column 0 of the following line.
        for (size_t k = 0; k < index; ++k) {
            if (s_[k] == '\n') {
                ++line;
                line_start = k + 1;
            }
        }
        return ParseFault{fault.owned_reason.empty() ? std::string(fault.reason) : fault.owned_reason, line,
                          index - line_start};
    }

private:
    // A fault at the byte just consumed (or at the end of the text when nothing is left).
    [[noreturn]] void fail_here(const char* reason) { throw Fault{reason, {}, i_}; }
    // A fault at the byte about to be read.
    [[noreturn]] void fail_peek(const char* reason) { throw Fault{reason, {}, std::min(s_.size(), i_ + 1)}; }

    bool at_end() const { return i_ >= s_.size(); }

    void skip_white() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }

    json parse_value() {
        skip_white();
        if (at_end()) fail_peek("EOF while parsing a value");
        char c = s_[i_];
        switch (c) {
            case 'n': ++i_; ident("ull"); return nullptr;
            case 't': ++i_; ident("rue"); return true;
            case 'f': ++i_; ident("alse"); return false;
            // The minus is consumed here; parse_number steps back over it to find the start of the
            // number.
            case '-': ++i_; return parse_number(false);
            case '"': ++i_; return parse_string();
            case '[': return parse_array();
            case '{': return parse_object();
            default:
                if (is_digit(c)) return parse_number(true);
                fail_peek("expected value");
        }
    }

    void ident(std::string_view rest) {
        for (char expected : rest) {
            // A text that ends inside the word, such as `tru`, is reported as an early end, while
            // `trux` is a wrong identifier.
            if (at_end()) fail_here("EOF while parsing a value");
            if (s_[i_++] != expected) fail_here("expected ident");
        }
    }

    void enter() {
        // Tested before the bracket is consumed, so the fault names the bracket that goes too
        // deep. This bounds the recursion of parse_value, and each successful enter() must be
        // matched by a `--depth_` when the container closes.
        if (depth_ + 1 > options_.max_depth) fail_peek("recursion limit exceeded");
        ++depth_;
        ++i_;
    }

    // Steps to the next element of an array or object; false once its closing bracket is eaten.
    bool next_element(bool& first, char close, const char* eof_reason, const char* comma_reason) {
        skip_white();
        if (at_end()) fail_peek(eof_reason);
        char c = s_[i_];
        if (c == close) {
            ++i_;
            return false;
        }
        // A comma before the first element is not consumed here: `[,1]` goes on to parse_value,
        // which reports "expected value". After a real comma the next byte is checked, so a true
        // result means that the cursor is on a byte that exists and is not the closing bracket.
        if (c == ',' && !first) {
            ++i_;
            skip_white();
            if (at_end()) fail_peek("EOF while parsing a value");
            if (s_[i_] == close) fail_peek("trailing comma");
        } else if (first) {
            first = false;
        } else {
            fail_peek(comma_reason);
        }
        return true;
    }

    json parse_array() {
        enter();
        json array = json::array();
        bool first = true;
        while (next_element(first, ']', "EOF while parsing a list", "expected `,` or `]`")) {
            json element = parse_value();
            // Elements are parsed in full even when they are dropped, so the syntax check is the
            // same either way and the array merely comes back empty.
            if (options_.keep_members) array.push_back(std::move(element));
        }
        --depth_;
        return array;
    }

    json parse_object() {
        enter();
        json object = json::object();
        bool first = true;
        while (next_element(first, '}', "EOF while parsing an object", "expected `,` or `}`")) {
            if (s_[i_] != '"') fail_peek("key must be a string");
            ++i_;
            std::string key = parse_string();
            // The key is compared after its escapes are decoded, so two spellings of one key are
            // duplicates. Without keep_members nothing is stored to compare with, and repeated
            // keys pass.
            if (options_.keep_members && object.contains(key) && refuses_duplicate(key))
                throw Fault{nullptr, "duplicate field `" + key + "`", i_};
            skip_white();
            if (at_end()) fail_peek("EOF while parsing an object");
            if (s_[i_] != ':') fail_peek("expected `:`");
            ++i_;
            json member = parse_value();
            // When a duplicate is allowed, the later value replaces the earlier one.
            if (options_.keep_members) object[key] = std::move(member);
        }
        --depth_;
        return object;
    }

    bool refuses_duplicate(std::string_view key) const {
        // The callback, when set, decides alone and `duplicate_keys` is ignored. The depth it gets
        // is 1 for keys of an outermost object, because enter() has already counted that object.
        if (options_.refuse_duplicate) return options_.refuse_duplicate(depth_, key);
        return options_.duplicate_keys == DuplicateKeys::refuse;
    }

    // After the opening quote.
    std::string parse_string() {
        std::string out;
        // Plain bytes are copied in runs: `start` marks the beginning of the run not yet appended,
        // and is reset after each escape.
        size_t start = i_;
        for (;;) {
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            if (at_end()) fail_here("EOF while parsing a string");
            char c = s_[i_];
            if (c == '"') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                // Checked once on the finished string, so a bad byte anywhere in it is reported at
                // the closing quote.
                if (!is_valid_utf8(out)) fail_here("invalid unicode code point");
                return out;
            }
            if (c == '\\') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                parse_escape(out);
                start = i_;
                continue;
            }
            ++i_;
            fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    void parse_escape(std::string& out) {
        if (at_end()) fail_here("EOF while parsing a string");
        switch (s_[i_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': parse_unicode_escape(out); break;
            default: fail_here("invalid escape");
        }
    }

    uint16_t hex4() {
        // The cursor never passes the end, so this subtraction cannot wrap. Moving to the end
        // places the fault on the last byte.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            fail_here("EOF while parsing a string");
        }
        uint16_t n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_ + k];
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            // A bad digit is only noted, so that all four bytes are consumed first and the fault
            // is placed on the last of them.
            if (v < 0) ok = false;
            n = static_cast<uint16_t>((n << 4) | (v & 0xF));
        }
        i_ += 4;
        if (!ok) fail_here("invalid escape");
        return n;
    }

    void parse_unicode_escape(std::string& out) {
        uint16_t n = hex4();
        // A low surrogate may only follow a high one, so it is refused when it comes first.
        if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return;
        }
        // A high surrogate must be followed directly by a second escape with the low half. Each
        // half gives 10 bits: D83D and DE00 give 0x3D and 0x200, which combine to 0xF600, and
        // adding 0x10000 gives U+1F600.
        for (char expected : {'\\', 'u'}) {
            if (at_end()) fail_here("EOF while parsing a string");
            if (s_[i_++] != expected) fail_here("unexpected end of hex escape");
        }
        uint16_t n2 = hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)));
    }

    // After an optional minus sign.
    json parse_number(bool positive) {
        size_t start = positive ? i_ : i_ - 1;
        if (at_end()) fail_here("EOF while parsing a value");
        char c = s_[i_++];
        // Stays true while the digits seen are all zero, as in `0.00`. Such a number is zero
        // whatever its exponent, so a huge exponent must not make it a range fault.
        bool zero_significand = c == '0';
        if (c == '0') {
            // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
            if (!at_end() && is_digit(s_[i_])) fail_peek("invalid number");
        } else if (c >= '1' && c <= '9') {
            while (!at_end() && is_digit(s_[i_])) ++i_;
        } else {
            fail_here("invalid number");
        }
        size_t int_end = i_;
        bool is_float = false;
        if (!at_end() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            size_t digits = i_;
            while (!at_end() && is_digit(s_[i_])) {
                if (s_[i_] != '0') zero_significand = false;
                ++i_;
            }
            if (i_ == digits) {
                if (at_end()) fail_peek("EOF while parsing a value");
                fail_peek("invalid number");
            }
        }
        if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            bool positive_exp = true;
            if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) positive_exp = s_[i_++] == '+';
            if (at_end()) fail_here("EOF while parsing a value");
            if (!is_digit(s_[i_++])) fail_here("invalid number");
            int64_t exp = s_[i_ - 1] - '0';
            while (!at_end() && is_digit(s_[i_])) {
                exp = exp * 10 + (s_[i_++] - '0');
                // Stopping as soon as the exponent passes INT32_MAX keeps `exp` from overflowing,
                // however many digits follow. `1e99999999999` is a fault, while `1e-99999999999`
                // and `0e99999999999` give zero with the sign kept.
                if (exp > INT32_MAX) {
                    if (!zero_significand && positive_exp) fail_here("number out of range");
                    while (!at_end() && is_digit(s_[i_])) ++i_;
                    return positive ? 0.0 : -0.0;
                }
            }
        }
        std::string_view digits = s_.substr(start, i_ - start);
        if (!is_float) {
            std::string_view magnitude = s_.substr(positive ? start : start + 1, int_end - (positive ? start : start + 1));
            uint64_t u = 0;
            auto [p, ec] = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), u);
            // An integer too large for uint64_t falls through and is read as a double, so
            // 18446744073709551616 becomes a float.
            if (ec == std::errc()) {
                if (positive) return u;
                // "-0" and magnitudes beyond the signed range are floats.
                if (u != 0 && u <= uint64_t(1) << 63) return static_cast<int64_t>(0 - u);
                // Negating the double rather than the integer keeps the sign of zero, so `-0`
                // becomes -0.0.
                return -static_cast<double>(u);
            }
        }
        double value = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars gives this same code for numbers too large and too small and leaves `value`
        // unchanged, so the text itself has to tell which it was.
        if (ec == std::errc::result_out_of_range) {
            if (overflows(digits)) fail_here("number out of range");
            return positive ? 0.0 : -0.0;
        }
        if (!std::isfinite(value)) fail_here("number out of range");
        return value;
    }

    // Whether a number that does not fit a double is too large rather than too small: the
    // decimal exponent of its first significant digit is positive.
    static bool overflows(std::string_view number) {
        if (number.starts_with('-')) number.remove_prefix(1);
        size_t e = number.find_first_of("eE");
        std::string_view mantissa = number.substr(0, e);
        size_t point = mantissa.find('.');
        std::string_view int_part = mantissa.substr(0, point);
        std::string digits(int_part);
        if (point != std::string_view::npos) digits += mantissa.substr(point + 1);
        size_t first = digits.find_first_not_of('0');
        // No digit but zero, so the number cannot be too large.
        if (first == std::string::npos) return false;
        int64_t exp = 0;
        if (e != std::string_view::npos) {
            auto text = number.substr(e + 1);
            bool negative = text.starts_with('-');
            // from_chars does not accept a leading plus sign.
            if (negative || text.starts_with('+')) text.remove_prefix(1);
            std::from_chars(text.data(), text.data() + text.size(), exp);
            if (negative) exp = -exp;
        }
        // The first significant digit's place in the integer part gives its exponent. `1e400`
        // gives 1 - 1 - 0 + 400 = 400, too large; `0.001e-400` has its first nonzero digit at
        // position 3 and gives 1 - 1 - 3 - 400 = -403, too small.
        return static_cast<int64_t>(int_part.size()) - 1 - static_cast<int64_t>(first) + exp > 0;
    }

    std::string_view s_;
    const ReadOptions& options_;
    size_t i_ = 0;
    size_t depth_ = 0;
};

// Writes no white space. Object members come out in the order in which nlohmann::json iterates
// them, which is sorted by key and not the order of the parsed text.
void write_value(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
        case json::value_t::binary: out += "null"; break;
        case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_unsigned: fmt::format_to(std::back_inserter(out), "{}", value.get<uint64_t>()); break;
        case json::value_t::number_integer: fmt::format_to(std::back_inserter(out), "{}", value.get<int64_t>()); break;
        case json::value_t::number_float: out += format_double(value.get<double>()); break;
        case json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_value(out, element);
            }
            out += ']';
            break;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                write_string(out, key);
                out += ':';
                write_value(out, element);
            }
            out += '}';
            break;
        }
    }
}

// Lays out the shortest digits of a number the way JSON writers commonly do: plain decimals
// for moderate exponents, "d.ddde-x" otherwise.
template <class F>
std::string format_shortest(F value, int max_plain, int min_small) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) return "null";
    char buf[64];
    // Scientific form without a precision gives the fewest digits that read back to the same
    // value, and always has an `e` for the split below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    std::string out;
    if (sci.starts_with('-')) {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    auto exp_text = sci.substr(e + 1);
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    int n = static_cast<int>(digits.size());
    // For 123.45 the text is `1.2345e+02`: the digits are 12345, n is 5, k is 2 - 4 = -2 and kk is
    // 3, so the point goes after the third digit.
    int k = exp10 - (n - 1);  // value = digits * 10^k
    int kk = n + k;           // position of the decimal point
    if (k >= 0 && kk <= max_plain) {
        // A whole number gets its zeros back and a `.0`, which makes it read back as a float and
        // not as an integer. Zero takes this path too and gives `0.0`.
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_plain) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > min_small && kk <= 0) {
        out += "0.";
        // For 0.00123 kk is -2, so two zeros go between the point and the digits 123.
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        // The exponent counts from the first digit, hence one less than kk: 1.5e20 has kk 21 and
        // is written `1.5e20`, with no plus sign or padding.
        fmt::format_to(std::back_inserter(out), "e{}", kk - 1);
    }
    return out;
}

}  // namespace

std::string ParseFault::text() const { return fmt::format("{} at line {} column {}", reason, line, column); }

std::expected<nlohmann::json, ParseFault> parse(std::string_view text, const ReadOptions& options) {
    Parser parser(text, options);
    try {
        // Only Fault is caught; other exceptions, such as a failed allocation, pass through to the
        // caller.
        return parser.run();
    } catch (const Fault& fault) {
        return std::unexpected(parser.describe(fault));
    }
}

Result<nlohmann::json> parse_text(std::string_view text, const ReadOptions& options) {
    auto value = parse(text, options);
    if (!value) return fail(value.error().text());
    return std::move(*value);
}

std::string write(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

void write(std::string& out, const nlohmann::json& value) { write_value(out, value); }

void write_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // The range test below needs the unsigned byte: where char is signed, bytes of multi-byte
        // UTF-8 characters would be negative and count as control characters.
        auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The limits apply to kk in format_shortest. 1e15 has kk 16 and is written in full with `.0`,
// while 1e16 becomes `1e16`; 0.00001 has kk -4 and stays plain, while 0.000001 becomes `1e-6`.
std::string format_double(double value) { return format_shortest(value, 16, -5); }
// Floats need their own instantiation: widened to double first, 0.1f would print the many digits
// of its double value. Here 1e12 is still plain and 1e13 is not.
std::string format_float(float value) { return format_shortest(value, 13, -6); }

std::string describe_value(const nlohmann::json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", format_double(value.get<double>()));
        case json::value_t::string: {
            std::string out = "string ";
            // Quoted and escaped as in JSON, so a newline in the input cannot break the fault
            // message into two lines.
            write_string(out, value.get_ref<const std::string&>());
            return out;
        }
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "null";
    }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

}  // namespace vl::json
