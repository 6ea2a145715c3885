/*
 * Puts a user's own spellings into recognised text, and rewrites result JSON with those spellings
 * or with speaker slots. Text is cut into runs of word characters; each run is compared in folded
 * form with the list, by equality or a small edit distance, and everything between runs is copied
 * as it is. The streaming pair applies the same replacement to text arriving in pieces and keeps
 * the unfinished tail in the stream object, so a flush has to follow the last piece. The JSON
 * functions parse, edit the document in place and write it back, turning the library's exceptions
 * into return values.
 */
#include "stt/words.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/text.h"

namespace vl {
namespace {

bool is_word_char(UChar32 c) {
    // Both apostrophes, straight and U+2019, belong to a word, so "don't" is one token. A hyphen
    // does not: "x-ray" is matched as "x" and then "ray".
    if (c == 0x27 || c == 0x2019) return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The next code point at `pos`, advancing `pos`; a negative value for an invalid sequence,
// which then counts as a separator and is copied unchanged.
UChar32 next_char(std::string_view text, size_t& pos) {
    UChar32 c;
    int32_t i = static_cast<int32_t>(pos);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    pos = static_cast<size_t>(i);
    return c;
}

// Levenshtein distance in code points, kept in two rows: previous[j] is the cost of turning the
// first i-1 characters of `a` into the first j of `b`. Two swapped neighbours cost 2.
size_t edit_distance(const std::u32string& a, const std::u32string& b) {
    std::vector<size_t> previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
        }
        // The finished row becomes `previous`, which is why the result is read from there, also
        // when `a` is empty.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

}  // namespace

std::u32string fold_word_case(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps folding independent of the system language; Turkish rules would turn
    // "I" into a dotless i.
    s.toLower(icu::Locale::getRoot());
    std::u32string out;
    out.reserve(static_cast<size_t>(s.length()));
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

CustomWords::CustomWords(std::vector<std::string> words) : words_(std::move(words)) {
    folded_.reserve(words_.size());
    // folded_[i] must stay the folded form of words_[i]; match() walks both with one index.
    for (const std::string& w : words_) folded_.push_back(fold_word_case(w));
}

std::string_view CustomWords::match(std::string_view token) const {
    if (token.empty()) return token;
    const std::u32string folded_token = fold_word_case(token);
    const size_t n = folded_token.size();
    const std::string* candidate = nullptr;
    size_t candidate_distance = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
        if (words_[i] == token) return token;
        const std::u32string& c = folded_[i];
        // The first equal folded form ends the search, even if a later entry has the token's exact
        // spelling: with "Foo" before "foo", the token "foo" gives "Foo".
        if (c == folded_token) return words_[i];
        const size_t m = c.size();
        // Words under five characters match only by equality, since one edit easily makes another
        // word of them. The length tests come first because front() needs a non-empty string.
        if (m < 5 || n == 0 || c.front() != folded_token.front()) continue;
        const size_t k = m < 8 ? 1 : 2;
        // The distance is at least the difference in length, so this skips the table for hopeless
        // pairs. "Kubernets" (9) against "Kubernetes" (10) passes with k = 2 and has distance 1.
        if ((m > n ? m - n : n - m) > k) continue;
        size_t d = edit_distance(c, folded_token);
        // A near match does not end the loop, because a later entry may still be equal.
        if (d <= k && (!candidate || d < candidate_distance)) {
            candidate = &words_[i];
            candidate_distance = d;
        }
    }
    // The view points into this object's list or into the caller's token, so it lives no longer
    // than its source.
    return candidate ? std::string_view(*candidate) : token;
}

std::string CustomWords::apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    size_t token_start = 0, token_end = 0;  // the current token is text[token_start, token_end)
    auto flush = [&] {
        if (token_end > token_start) out += match(text.substr(token_start, token_end - token_start));
    };
    for (size_t pos = 0; pos < text.size();) {
        size_t at = pos;
        UChar32 c = next_char(text, pos);
        if (c >= 0 && is_word_char(c)) {
            if (token_end != at) token_start = at;  // a new token begins here
            token_end = pos;
            continue;
        }
        flush();
        // An empty range just past the separator: the next word character extends it, and flush()
        // skips it if none comes.
        token_start = token_end = pos;
        out.append(text.substr(at, pos - at));
    }
    flush();
    return out;
}

std::string_view match_custom_word(const CustomWords& words, std::string_view token) { return words.match(token); }

std::string apply_custom_words(const CustomWords& words, std::string_view text) { return words.apply(text); }

std::string apply_custom_words(const std::vector<std::string>& words, std::string_view text) {
    return CustomWords(words).apply(text);
}

std::string apply_custom_words_streaming(CustomWordStream& stream, std::string_view text) {
    stream.held += text;
    if (stream.held.empty()) return {};
    size_t split = std::string::npos;  // just after the last white space
    for (size_t pos = 0; pos < stream.held.size();) {
        UChar32 c = next_char(stream.held, pos);
        // A UTF-8 sequence cut at the end of a piece reads as invalid, not as white space, so its
        // bytes stay held until the rest arrives.
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) split = pos;
    }
    if (split == std::string::npos) return {};
    std::string out = stream.words.apply(std::string_view(stream.held).substr(0, split));
    stream.held.erase(0, split);
    return out;
}

std::string flush_custom_words(CustomWordStream& stream) {
    std::string out = stream.words.apply(stream.held);
    stream.held.clear();
    return out;
}

namespace {

using json = nlohmann::json;

// A time in seconds as a sample position at 16000 Hz: negative and NaN give 0, values past the
// largest u64 give the largest, others are truncated.
uint64_t seconds_to_samples(double seconds) {
    double v = seconds * 16000.0;
    if (std::isnan(v) || v <= 0) return 0;
    // The bound is 2^64, exact as a double; converting a value at or above it to uint64_t would be
    // undefined.
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// The slot with the largest overlap with [s, e) (ties to the higher slot) and that overlap.
std::pair<size_t, uint64_t> best_slot(const std::vector<SpeakerSegment>& segments, uint64_t s, uint64_t e) {
    std::array<uint64_t, 8> counters{};
    for (const SpeakerSegment& seg : segments) {
        uint64_t lo = std::max(seg.start, s), hi = std::min(seg.end, e);
        // Testing hi > lo first keeps the unsigned subtraction from wrapping. Separate spans of
        // one speaker add up.
        if (hi > lo && seg.speaker <= 7) counters[seg.speaker] += hi - lo;
    }
    // With no overlap at all the ties lead to slot 7, so callers must check the overlap before
    // using the slot.
    size_t best = 0;
    for (size_t slot = 0; slot < 8; ++slot)
        if (counters[slot] >= counters[best]) best = slot;
    return {best, counters[best]};
}

Result<std::string> dump_compact(const json& document) {
    try {
        return document.dump();
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<std::string> assign_word_speakers(std::string_view result, const std::vector<SpeakerSegment>& segments) {
    json document;
    try {
        document = json::parse(result);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (!document.is_array() || document.empty() || !document[0].is_object()) return fail("no words array");
    auto words = document[0].find("words");
    if (words == document[0].end() || !words->is_array()) return fail("no words array");
    for (json& word : *words) {
        if (!word.is_object()) continue;
        auto start = word.find("start"), end = word.find("end");
        if (start == word.end() || end == word.end() || !start->is_number() || !end->is_number()) continue;
        uint64_t s = seconds_to_samples(start->get<double>());
        uint64_t e = seconds_to_samples(end->get<double>());
        auto [slot, overlap] = best_slot(segments, s, e);
        if (overlap == 0) {
            // 6400 samples are 0.4 s: a word from 1.0 to 1.5 s, 16000 to 24000, is tried again as
            // 9600 to 30400. Both ends saturate instead of wrapping.
            constexpr uint64_t widen = 6400;
            uint64_t wide_e = e > std::numeric_limits<uint64_t>::max() - widen ? std::numeric_limits<uint64_t>::max()
                                                                               : e + widen;
            std::tie(slot, overlap) = best_slot(segments, s < widen ? 0 : s - widen, wide_e);
        }
        // A word still without overlap is left as it came, including any "speaker" it already had.
        if (overlap > 0) word["speaker"] = slot;
    }
    return dump_compact(document);
}

std::optional<std::string> apply_custom_words_to_result(std::string_view result, const CustomWords& words) {
    json document;
    try {
        document = json::parse(result);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!document.is_array()) return std::nullopt;
    for (json& clip : document) {
        if (!clip.is_object()) continue;
        if (auto text = clip.find("text"); text != clip.end() && text->is_string())
            *text = words.apply(text->get_ref<const std::string&>());
        if (auto list = clip.find("words"); list != clip.end() && list->is_array()) {
            for (json& word : *list) {
                if (!word.is_object()) continue;
                // apply() rather than match(), because "w" may carry punctuation or spaces that
                // must survive.
                if (auto w = word.find("w"); w != word.end() && w->is_string())
                    *w = words.apply(w->get_ref<const std::string&>());
            }
        }
    }
    auto text = dump_compact(document);
    if (!text) return std::nullopt;
    return *text;
}

}  // namespace vl
