/*
 * Builds the prompts for the translation and assistant models and tidies the text that comes back.
 * Optional inputs pass through non_blank, so a missing value and a blank one take the same path
 * and add no heading to a prompt. The dedicated translation models get their own markup around a
 * single instruction, while assistant prompts pair a fixed system text with a user text and go
 * through gemma_chat_prompt. Long summaries are driven by a loop that calls back into the caller
 * for each chunk and then once more over the collected results.
 */
#include "llm/llm_prompts.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "llm-runtime/chat_prompt.h"

namespace vl {

namespace {

// The markers of each translation model's markup, around the instruction.
struct TranslationMarkup {
    std::string_view begin;
    std::string_view end;
};
// The {} takes the language name. The closing blank line separates the instruction from the text,
// which is added right after it as a piece of its own.
constexpr std::string_view translation_instruction =
    "Translate the following text into {}. Note that you should only output the translated result without any "
    "additional explanation:\n\n";
// The small model's markers are written with full-width bars (U+FF5C) and the lower one-eighth
// block (U+2581) between words.
constexpr TranslationMarkup small_model_markup = {
    "<\uFF5Chy_begin\u2581of\u2581sentence\uFF5C><\uFF5Chy_User\uFF5C>", "<\uFF5Chy_Assistant\uFF5C>"};
constexpr TranslationMarkup other_model_markup = {"<|startoftext|>", "<|extra_0|>"};

constexpr std::string_view assistant_translation_system =
    "You translate speech-transcript text to {}. The input may lack punctuation or contain disfluencies; translate "
    "the intended meaning naturally. When earlier lines are provided they are context only; do not translate them. "
    "Reply with only the translation of the final line, nothing else.";
constexpr std::string_view context_heading = "Earlier lines (context only):\n";
constexpr std::string_view line_heading = "\n\nTranslate this line:\n";

constexpr std::string_view explanation_system =
    "You explain lines from a speech transcript. Using the surrounding conversation for context, briefly explain "
    "what the line means, including idioms, references, and unusual terms. If a translation is given, also explain "
    "why its key words were chosen. Answer in a few short sentences, no preamble.";

constexpr std::string_view summary_system =
    "You summarize transcripts. Reply with a concise summary as 3-6 markdown bullet points covering the key points, "
    "decisions, and action items. No preamble.";

// The text without its surrounding white space, when anything is left.
std::optional<std::string_view> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The view points into the caller's string, so it may be used only while that string lives.
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Bytes of non-ASCII characters fail one of the first two tests whether char is signed (negative)
// or unsigned (above 0x7f), so a line in another script never passes for punctuation.
bool is_ascii_punctuation(char c) {
    return c > ' ' && c < 0x7f && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z');
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string_view> language_display_name(std::string_view lang) {
    // The full code goes first, so a table entry that has a region wins over its base language.
    if (auto name = language_name(lang)) return name;
    // Only the part before the first separator is tried: "pt-BR" is cut at 2 and looked up as
    // "pt".
    const size_t cut = lang.find_first_of("_-");
    if (cut != std::string_view::npos) return language_name(lang.substr(0, cut));
    return std::nullopt;
}

std::string unknown_language_text(std::string_view lang) {
    return fmt::format("The AI cannot translate into \"{}\"", utf8_lossy(lang));
}

uint64_t translation_token_limit(std::string_view text) {
    // 80 bytes give 240, raised to 256; 1000 bytes give 3000; from 1366 bytes on the result stays
    // at 4096.
    return std::clamp<uint64_t>(uint64_t(text.size()) * 3, 256, 4096);
}

bool is_small_translation_model(const std::filesystem::path& model_file) {
    // Only the last path component is searched, so a folder with "1.8B" in its name does not
    // count.
    const std::string name = utf8_lossy(model_file.filename().native());
    return name.find("1.8B") != std::string::npos || name.find("1_8B") != std::string::npos;
}

Prompt translation_model_prompt(bool small_model, std::string_view language, std::string_view text) {
    const TranslationMarkup& markup = small_model ? small_model_markup : other_model_markup;
    Prompt prompt;
    add_marker(prompt, markup.begin);
    // fmt::runtime moves the check of the format string to run time: a literal brace added to the
    // instruction must be doubled, or this call throws.
    add_text(prompt, fmt::format(fmt::runtime(translation_instruction), language));
    add_text(prompt, trim_white_space(text));
    add_marker(prompt, markup.end);
    return prompt;
}

Prompt assistant_translation_prompt(std::string_view language, std::string_view text,
                                    const std::optional<std::string>& context) {
    const std::string system = fmt::format(fmt::runtime(assistant_translation_system), language);
    auto earlier = non_blank(context);
    // Without context the text is sent alone, with no headings, and so is itself the "final line"
    // the system text speaks of.
    if (!earlier) return gemma_chat_prompt(system, text);
    std::string user(context_heading);
    user += *earlier;
    user += line_heading;
    user += text;
    return gemma_chat_prompt(system, user);
}

Prompt explanation_prompt(std::string_view text, const std::optional<std::string>& context,
                          const std::optional<std::string>& translation, const std::optional<std::string>& lang) {
    std::string user;
    if (auto conversation = non_blank(context)) {
        user += "Conversation so far:\n";
        user += *conversation;
        user += "\n\n";
    }
    user += "Explain this line:\n";
    user += text;
    if (auto translated = non_blank(translation)) {
        // A missing or unknown code still keeps the translation, under the plain "Its
        // translation:" heading.
        const auto language = lang ? language_display_name(*lang) : std::nullopt;
        user += language ? fmt::format("\n\nIts {} translation:\n", *language) : std::string("\n\nIts translation:\n");
        user += *translated;
    }
    return gemma_chat_prompt(explanation_system, user);
}

Prompt summary_prompt(std::string_view text) { return gemma_chat_prompt(summary_system, text); }

std::string clean_translation_output(std::string_view output) {
    std::string_view text = trim_white_space(output);
    // Runs only while a line break is left, so the last line is kept even if it is all
    // punctuation. "...\n\nHola" loses "..." and the blank line, then stops at "Hola".
    for (size_t line_end; (line_end = text.find('\n')) != std::string_view::npos;) {
        std::string_view first = trim_white_space(text.substr(0, line_end));
        if (first.empty() || !std::ranges::all_of(first, is_ascii_punctuation)) break;
        text = text.substr(line_end + 1);
        // What follows loses its leading white space, blank lines included.
        const std::string_view rest = trim_white_space(text);
        // The distance between the two views is the number of leading white-space bytes. The first
        // trim left a visible character at the very end, so `rest` cannot be empty here.
        text = text.substr(size_t(rest.data() - text.data()));
    }
    return std::string(trim_white_space(text));
}

Result<std::string> summarize_in_chunks(std::string_view text,
                                        const std::function<Result<std::string>(std::string_view)>& summarize) {
    if (text.size() <= summary_chunk_limit) return summarize(text);
    std::string partials;
    for (std::string_view rest = text; !rest.empty();) {
        // Sizes are in bytes. 45000 ASCII bytes without line breaks give chunks of 20000, 20000
        // and 5000, then a fourth call over the three summaries.
        size_t end = std::min(rest.size(), summary_chunk_limit);
        if (end < rest.size()) {
            // Back to the start of the character the limit falls in (at most three bytes).
            for (int step = 0; step < 3 && end > 0 && is_continuation_byte(rest[end]); ++step) --end;
            // A line break is a single byte in UTF-8, so cutting there cannot split a character.
            // The break itself opens the next chunk. Breaks at or before the threshold are
            // ignored, which keeps chunks from getting short and the loop moving forward.
            const size_t line_end = rest.substr(0, end).rfind('\n');
            if (line_end != std::string_view::npos && line_end > summary_line_end_threshold) end = line_end;
        }
        auto summary = summarize(rest.substr(0, end));
        if (!summary) return summary;
        partials += trim_white_space(*summary);
        partials += '\n';
        rest = rest.substr(end);
    }
    return summarize(partials);
}

size_t char_count(std::string_view text) {
    // Each character has exactly one byte that is not a continuation byte: "é" is C3 A9 and counts
    // once.
    return size_t(std::ranges::count_if(text, [](char c) { return !is_continuation_byte(c); }));
}

}  // namespace vl
