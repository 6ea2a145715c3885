/*
 * Builds the assistant model's prompt as alternating marker and text parts, and looks up language
 * names in a fixed table. The prompt builder goes through two append helpers: markers stay
 * separate parts, while neighbouring texts merge. Tokenization later treats the two kinds
 * differently, so the marker flag must survive until then; joining the parts gives the plain
 * string but drops that distinction.
 */
#include "llm-runtime/chat_prompt.h"

#include <algorithm>

#include "common/text.h"

namespace vl {

const std::array<TranslationLanguage, 38> translation_languages = {{
    {"ar", "Arabic"},      {"bn", "Bengali"},  {"my", "Burmese"},    {"yue", "Cantonese"},
    {"zh", "Chinese"},     {"cs", "Czech"},    {"nl", "Dutch"},      {"en", "English"},
    {"tl", "Filipino"},    {"fr", "French"},   {"de", "German"},     {"gu", "Gujarati"},
    {"he", "Hebrew"},      {"hi", "Hindi"},    {"id", "Indonesian"}, {"it", "Italian"},
    {"ja", "Japanese"},    {"kk", "Kazakh"},   {"km", "Khmer"},      {"ko", "Korean"},
    {"ms", "Malay"},       {"mr", "Marathi"},  {"mn", "Mongolian"},  {"fa", "Persian"},
    {"pl", "Polish"},      {"pt", "Portuguese"}, {"ru", "Russian"},  {"es", "Spanish"},
    {"ta", "Tamil"},       {"te", "Telugu"},   {"th", "Thai"},       {"bo", "Tibetan"},
    {"zh-TW", "Traditional Chinese"}, {"tr", "Turkish"}, {"uk", "Ukrainian"}, {"ur", "Urdu"},
    {"ug", "Uyghur"},      {"vi", "Vietnamese"},
}};

void add_marker(Prompt& prompt, std::string_view marker) { prompt.push_back({std::string(marker), true}); }

void add_text(Prompt& prompt, std::string_view text) {
    // Returning early keeps empty parts out of the prompt, so a blank insertion leaves the
    // previous part as it was.
    if (text.empty()) return;
    // Adjacent texts are one text, tokenized in one piece as the joined prompt would be.
    if (!prompt.empty() && !prompt.back().marker) prompt.back().text += text;
    else prompt.push_back({std::string(text), false});
}

std::string prompt_text(const Prompt& prompt) {
    std::string text;
    for (const PromptPart& part : prompt) text += part.text;
    return text;
}

Prompt gemma_chat_prompt(std::string_view system, std::string_view user) {
    Prompt prompt;
    add_marker(prompt, "<|turn>");
    add_text(prompt, "system\n");
    // Joins the role line already added: "system\n" followed by " Be brief. " becomes the single
    // text part "system\nBe brief.".
    add_text(prompt, trim_white_space(system));
    add_marker(prompt, "<turn|>");
    add_text(prompt, "\n");
    add_marker(prompt, "<|turn>");
    add_text(prompt, "user\n");
    add_text(prompt, trim_white_space(user));
    add_marker(prompt, "<turn|>");
    add_text(prompt, "\n");
    add_marker(prompt, "<|turn>");
    add_text(prompt, "model\n");
    return prompt;
}

// The comparison covers lengths as well as letters, so "ZH-tw" passes over the "zh" entry and
// matches "zh-TW".
std::optional<std::string_view> language_name(std::string_view code) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const auto& language : translation_languages)
        if (std::ranges::equal(language.code, code, {}, lower, lower)) return language.name;
    return std::nullopt;
}

}  // namespace vl
