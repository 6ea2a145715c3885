// The texts the language model is given and the text it gives back: translation, explanation
// and summary prompts, the token limit of a translation, the cleaning of a translation model's
// output, and how a long transcript is cut for summarising. Pure functions over text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "llm-runtime/chat_prompt.h"

namespace vl {

// The English name of a language code, also for a code with a region part ("pt_BR", "pt-BR");
// none for a code that is not in the language table.
std::optional<std::string_view> language_display_name(std::string_view lang);

// The refusal of a translation into a language that is not in the table.
std::string unknown_language_text(std::string_view lang);

// Three tokens for each byte of the text, at least 256 and at most 4096: a translation into a
// script such as Burmese, Khmer or Tamil takes several tokens for each byte of English.
uint64_t translation_token_limit(std::string_view text);

// Whether a translation model file is the small one ("1.8B" or "1_8B" in its file name).
bool is_small_translation_model(const std::filesystem::path& model_file);

// The prompt of a dedicated translation model: the instruction in the small model's markup or
// in the other models' markup.
// `language` is a name from the language table.
Prompt translation_model_prompt(bool small_model, std::string_view language, std::string_view text);

// The chat prompt of the assistant model for a translation; a context that is blank is left out.
Prompt assistant_translation_prompt(std::string_view language, std::string_view text,
                                         const std::optional<std::string>& context);

// The chat prompt that asks the assistant model to explain one transcript line; a `lang` that is
// not in the language table names no language.
Prompt explanation_prompt(std::string_view text, const std::optional<std::string>& context,
                               const std::optional<std::string>& translation, const std::optional<std::string>& lang);

// The chat prompt that asks the assistant model to summarise a text.
Prompt summary_prompt(std::string_view text);

// A translation model's output without the punctuation-only lines it may put before the
// translation, trimmed.
std::string clean_translation_output(std::string_view output);

// Summarises a text through `summarize` (one generation each): in one pass up to 20000 bytes;
// a longer text in chunks of at most 20000 bytes, cut at a line end past byte 10000 where there
// is one and never inside a character, whose summaries, one per line, are summarised once more.
// The first failure is the outcome; the chunks after it are not summarised.
inline constexpr size_t summary_chunk_limit = 20000;
inline constexpr size_t summary_line_end_threshold = 10000;
Result<std::string> summarize_in_chunks(std::string_view text,
                                        const std::function<Result<std::string>(std::string_view)>& summarize);

// The number of Unicode scalar values of valid UTF-8.
size_t char_count(std::string_view text);

}  // namespace vl
