#include "chat_prompt.h"

#include <algorithm>

#include "text.h"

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

std::string gemma_chat_prompt(std::string_view system, std::string_view user) {
    std::string prompt = "<|turn>system\n";
    prompt += trim_white_space(system);
    prompt += "<turn|>\n<|turn>user\n";
    prompt += trim_white_space(user);
    prompt += "<turn|>\n<|turn>model\n";
    return prompt;
}

std::optional<std::string_view> language_name(std::string_view code) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const auto& language : translation_languages)
        if (std::ranges::equal(language.code, code, {}, lower, lower)) return language.name;
    return std::nullopt;
}

}  // namespace vl
