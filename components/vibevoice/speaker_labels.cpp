/*
 * Splits decoded text into speaker turns with two PCRE2 patterns, one for complete labels and one
 * for a label cut off at the end. A partial text first loses its unfinished tail; then a loop
 * walks the complete labels, gives the stretch before each to the speaker in force, and switches
 * speaker. The speaker left at the end is returned, so a caller can pass it in as the carried one
 * for the next text.
 */
#include "vibevoice/speaker_labels.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <charconv>
#include <memory>

#include "common/panic.h"
#include "common/text.h"

namespace vl {
namespace {

// A whole label: the word Speaker at a word start, separators, the number, a colon (ASCII or
// full-width).
constexpr std::string_view label_pattern = "(?i)\\bSpeaker[ \\t_]*([0-9]+)[ \\t]*[:\xEF\xBC\x9A]";
// An unfinished label at the very end of the text.
constexpr std::string_view partial_pattern =
    "(?i)\\b(?:S|Sp|Spe|Spea|Speak|Speake|Speaker[ \\t_]*[0-9]*[ \\t]*)$";

// Compiled once for the process; never freed.
pcre2_code* compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                                     nullptr);
    if (!code) panic("speaker label pattern does not compile");
    return code;
}

const pcre2_code* label_regex() {
    static const pcre2_code* code = compile(label_pattern);
    return code;
}

const pcre2_code* partial_regex() {
    static const pcre2_code* code = compile(partial_pattern);
    return code;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// The next match at or after `from`: its offsets (whole match, then groups), or none.
const PCRE2_SIZE* next_match(const pcre2_code* code, std::string_view text, size_t from, MatchData& data) {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(), nullptr);
    // Negative results cover both no match and errors, so an error ends the search like a missing
    // match. The offsets live inside `data`, and the next call with it overwrites them.
    return rc > 0 ? pcre2_get_ovector_pointer(data.get()) : nullptr;
}

std::optional<uint32_t> speaker_number(std::string_view digits) {
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An overflow such as 4294967296 ends here, not as a wrapped number.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

void add_turn(std::vector<TranscriptTurn>& turns, std::optional<uint32_t> speaker, std::string_view stretch) {
    if (trim_white_space(stretch).empty()) return;
    turns.push_back({speaker, std::string(stretch)});
}

}  // namespace

SpeakerLabels find_speaker_labels(std::string_view text, std::optional<uint32_t> carried, bool partial) {
    MatchData data(pcre2_match_data_create(4, nullptr), &pcre2_match_data_free);
    if (partial) {
        if (const PCRE2_SIZE* m = next_match(partial_regex(), text, 0, data)) text = text.substr(0, m[0]);
    }
    SpeakerLabels out{{}, carried};
    size_t last = 0;
    // With speaker 1 carried, "Hi Speaker 2: yes" matches at offsets 3 to 13: "Hi " goes to
    // speaker 1 and " yes", untrimmed, to speaker 2.
    while (const PCRE2_SIZE* m = next_match(label_regex(), text, last, data)) {
        add_turn(out.turns, out.speaker, text.substr(last, m[0] - last));
        out.speaker = speaker_number(text.substr(m[2], m[3] - m[2]));
        last = m[1];
    }
    add_turn(out.turns, out.speaker, text.substr(last));
    return out;
}

}  // namespace vl
