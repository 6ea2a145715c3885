// Custom words: the user's own spellings of names and terms, put into recognised text where a
// word is the same in another letter case or nearly the same. Also the two rewrites of a file
// transcription's result JSON: custom spellings and per-word speaker slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "diarization/diar_types.h"

namespace vl {

// The full Unicode lower-case mapping of a string (with its context rules, such as the final
// sigma), as scalar values.
std::u32string fold_word_case(std::string_view text);

// A word list with the folded form of each word worked out once. List order matters: the
// first exact match wins, and among near matches of equal distance the earlier word.
class CustomWords {
public:
    explicit CustomWords(std::vector<std::string> words);

    const std::vector<std::string>& words() const { return words_; }

    // What goes out for one token: a custom word as written in the list, or the token itself.
    std::string_view match(std::string_view token) const;
    // Every token of the text matched; separators stay as they are.
    std::string apply(std::string_view text) const;

private:
    std::vector<std::string> words_;
    std::vector<std::u32string> folded_;
};

std::string_view match_custom_word(const CustomWords& words, std::string_view token);
std::string apply_custom_words(const CustomWords& words, std::string_view text);
std::string apply_custom_words(const std::vector<std::string>& words, std::string_view text);

// The custom words of a live session, whose text arrives in pieces: what follows the last
// white space is held back until more text, an end of utterance or a quiet spell completes it.
struct CustomWordStream {
    explicit CustomWordStream(std::vector<std::string> list) : words(std::move(list)) {}
    CustomWords words;
    std::string held;
};

// Appends `text` to the held text and answers the part up to and including its last white
// space, with custom words applied; the rest stays held.
std::string apply_custom_words_streaming(CustomWordStream& stream, std::string_view text);
// The held text with custom words applied; the held text is emptied.
std::string flush_custom_words(CustomWordStream& stream);

// A speaker time span: sample positions at 16000 Hz, `end` exclusive, the slot from 0.
using SpeakerSegment = diar::SpeakerSegment;

// Gives each word of the first clip of a file result a "speaker" slot (0 to 7) from the
// segments that overlap it most, widening a word that overlaps none by 0.4 s on each side.
// The document comes back compact with sorted keys; "no words array" when the first element
// has no word list, or the parser's or writer's message.
Result<std::string> assign_word_speakers(std::string_view result, const std::vector<SpeakerSegment>& segments);

// Custom spellings in the "text" and the words' "w" of every clip; nothing when the result is
// not a JSON array or cannot be written back.
std::optional<std::string> apply_custom_words_to_result(std::string_view result, const CustomWords& words);

}  // namespace vl
