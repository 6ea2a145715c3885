// Prompts for the assistant model and the English names of the translation languages.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl {

// A prompt in parts: the template's own markers, which the model reads as its control tokens,
// and inserted text, which it reads as plain text whatever that text holds.
struct PromptPart {
    std::string text;
    bool marker = false;
};
using Prompt = std::vector<PromptPart>;

// Appends a marker of the template, or text that is never read as a marker.
void add_marker(Prompt& prompt, std::string_view marker);
void add_text(Prompt& prompt, std::string_view text);

// The parts joined, as the template writes the prompt.
std::string prompt_text(const Prompt& prompt);

struct TranslationLanguage {
    std::string_view code;
    std::string_view name;
};

// The languages text can be translated into, in the order the pages list them.
extern const std::array<TranslationLanguage, 38> translation_languages;

// The system and user texts, trimmed, in the assistant model's turn markers, ending with the
// opening of the model's turn.
Prompt gemma_chat_prompt(std::string_view system, std::string_view user);

// The English name of a language code (ASCII letters in any case), or none. The code is taken
// whole: "pt-BR" is not "pt".
std::optional<std::string_view> language_name(std::string_view code);

}  // namespace vl
