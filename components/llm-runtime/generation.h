// Text generation on a context: the prompt is tokenized, the part the context still holds from
// the previous prompt is reused, the rest is decoded in batches, and new tokens are sampled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "llm-runtime/chat_prompt.h"
#include "llm-runtime/llm_runtime.h"

namespace vl {

struct GenerationParams {
    uint64_t max_tokens = 512;  // the most new tokens
    float temperature = 0.2f;   // 0 or below: greedy decoding
    int32_t top_k = 64;
    float top_p = 0.95f;
    uint32_t seed = 0x5EED;
    // Asked before each new token; true ends the generation there, as cut.
    std::function<bool()> stop;
};

struct Generation {
    std::string text;  // trimmed of white space
    // The generation stopped at its token limit (or the context's end, or `stop`) before the model
    // ended it.
    bool cut = false;
};

// The prompt's tokens: its markers with special-token parsing (a marker becomes its control
// token), its texts without (marker text inside them stays text), the vocabulary's own start
// token first where the model asks for one.
Result<std::vector<int32_t>> prompt_tokens(const LlmModel& model, const Prompt& prompt);

// Generates after `prompt`. Sets ctx.cached_tokens to the prompt's tokens.
// Errors: "prompt contains NUL byte", "prompt produced no tokens",
// "tokenization failed (buffer too small?)", "prompt too long: {n} tokens for a {n_ctx} token
// context", "llama_decode failed on prompt (rc {})" (the context's memory and cached tokens are
// then emptied), "llama_decode failed (rc {})", "model produced invalid UTF-8 at end of output".
Result<Generation> generate_text(LlmContext& ctx, const Prompt& prompt, const GenerationParams& params);

}  // namespace vl
