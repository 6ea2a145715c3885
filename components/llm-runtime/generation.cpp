/*
 * Turns a prompt into tokens, decodes those the context does not already hold, then samples new
 * tokens one at a time until the model ends, a limit is reached or the caller stops it. The
 * context carries state between calls: its memory and its list of cached tokens must describe the
 * same prompt prefix, because the next call trusts that list when deciding what to skip. Prefix
 * reuse therefore has to run before the list is replaced, and a failed prompt decode empties both.
 */
#include "llm-runtime/generation.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "llm-runtime/llama_api.h"

namespace vl {
namespace {

// Appends the tokens of one part; `add_special` adds the vocabulary's start token.
Result<> append_tokens(const LlmModel& model, std::string_view part, bool add_special, bool parse_special,
                       std::vector<llama_token>& tokens) {
    if (part.find('\0') != std::string_view::npos) return fail("prompt contains NUL byte");
    // The size plus 16 is passed to the runtime as an int32_t, so this bound keeps both
    // conversions from overflowing.
    if (part.size() > size_t(INT32_MAX - 16)) return fail("tokenization failed (buffer too small?)");
    const std::string text(part);  // NUL-terminated for the runtime
    // Allows one token per byte plus 16 spare: a 5-byte part gets 21 slots. A negative count from
    // the runtime means failure, and nothing is appended then.
    std::vector<llama_token> buffer(text.size() + 16);
    int32_t n = model.backend().llama_tokenize(model.vocab(), text.c_str(), int32_t(text.size()), buffer.data(),
                                               int32_t(buffer.size()), add_special, parse_special);
    if (n < 0) return fail("tokenization failed (buffer too small?)");
    tokens.insert(tokens.end(), buffer.begin(), buffer.begin() + n);
    return {};
}

// Keeps in the context's memory the longest prefix of `tokens` that it already holds, up to all
// but the last token, and returns its length: decoding goes on from there.
size_t reuse_cached_prefix(LlmContext& ctx, const std::vector<llama_token>& tokens) {
    const LlmBackend& rt = ctx.backend();
    // With [1, 5, 9, 7] cached and [1, 5, 8] requested, the lists part at index 2, so k is 2 and
    // only the token 8 is decoded.
    auto [cached_end, new_end] = std::ranges::mismatch(ctx.cached_tokens, tokens);
    size_t k = size_t(new_end - tokens.begin());
    // Needs a non-empty token list, or the subtraction would wrap; generate_text rejects an empty
    // prompt before calling.
    if (k == tokens.size()) k = tokens.size() - 1;  // the last prompt token is decoded again for its logits
    llama_memory_t memory = rt.llama_get_memory(ctx.handle());
    if (k > 0) {
        // Drops every sequence but 0, then cuts sequence 0 from position k to its end. That also
        // removes the tokens generated after the previous prompt, which cached_tokens does not
        // list.
        rt.llama_memory_seq_keep(memory, 0);
        // A memory that cannot cut the sequence there, or that lost its start, is started afresh.
        const bool removed = rt.llama_memory_seq_rm(memory, 0, llama_pos(k), -1);
        if (!removed || rt.llama_memory_seq_pos_min(memory, 0) > 0) k = 0;
    }
    if (k == 0) rt.llama_memory_clear(memory, true);
    return k;
}

// Holds a plain pointer to the backend, so the backend must outlive the sampler. Here the context
// that supplies it outlives the call.
struct SamplerDeleter {
    const LlmBackend* rt;
    void operator()(llama_sampler* sampler) const { rt->llama_sampler_free(sampler); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerDeleter>;

// The chain takes ownership of the samplers added to it, so freeing the chain frees them too.
// Their order matters: top-k and top-p narrow the candidates before temperature reshapes what
// remains, and the seeded sampler comes last because it makes the pick. The greedy branch picks
// the likeliest token and ignores the seed.
Sampler make_sampler(const LlmBackend& rt, const GenerationParams& params) {
    Sampler chain(rt.llama_sampler_chain_init(rt.llama_sampler_chain_default_params()), SamplerDeleter{&rt});
    if (params.temperature <= 0.0f) {
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_greedy());
    } else {
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_top_k(params.top_k));
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_top_p(params.top_p, 1));
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_temp(params.temperature));
        rt.llama_sampler_chain_add(chain.get(), rt.llama_sampler_init_dist(params.seed));
    }
    return chain;
}

}  // namespace

Result<std::vector<int32_t>> prompt_tokens(const LlmModel& model, const Prompt& prompt) {
    std::vector<llama_token> tokens;
    // Stays true until a non-empty part has been tokenized, so the start token can be added only
    // once, at the very front.
    bool first = true;
    for (const PromptPart& part : prompt) {
        if (part.text.empty()) continue;
        if (auto added = append_tokens(model, part.text, first, part.marker, tokens); !added) return fail(added.error());
        first = false;
    }
    return tokens;
}

Result<Generation> generate_text(LlmContext& ctx, const Prompt& prompt, const GenerationParams& params) {
    const LlmBackend& rt = ctx.backend();
    auto tokens = prompt_tokens(ctx.model(), prompt);
    if (!tokens) return fail(tokens.error());
    const size_t n = tokens->size();
    // Without a token there are no logits to sample from.
    if (n == 0) return fail("prompt produced no tokens");
    const uint32_t n_ctx = rt.llama_n_ctx_seq(ctx.handle());
    // Guarantees room for at least one new token and keeps the later limit from wrapping. In a
    // 4096-token context the longest accepted prompt is 4087 tokens, leaving 4096 - 4087 - 8 = 1.
    if (n + 8 >= n_ctx) return fail(fmt::format("prompt too long: {} tokens for a {} token context", n, n_ctx));

    const size_t k = reuse_cached_prefix(ctx, *tokens);
    ctx.cached_tokens = *tokens;
    Sampler sampler = make_sampler(rt, params);

    // With k = 100, n = 1200 and batches of 512, this decodes 512, 512 and 76 tokens. The batches
    // carry no positions; the runtime continues after what its memory holds, which is why the
    // memory must already be cut back to k.
    for (size_t done = k; done < n; done += LlmContext::batch_size) {
        const auto count = int32_t(std::min<size_t>(LlmContext::batch_size, n - done));
        const int32_t rc = rt.llama_decode(ctx.handle(), rt.llama_batch_get_one(tokens->data() + done, count));
        if (rc != 0) {
            // Some batches may have been decoded before the failure. Emptying the memory and the
            // list together stops the next call from reusing a prefix that is not there.
            rt.llama_memory_clear(rt.llama_get_memory(ctx.handle()), true);
            ctx.cached_tokens.clear();
            return fail(fmt::format("llama_decode failed on prompt (rc {})", rc));
        }
    }

    // Bytes, not text: a character may be split over several tokens.
    std::string bytes;
    // For a 4096-token context, a 1000-token prompt and max_tokens 512, the limit is min(3088,
    // 512) = 512. With max_tokens 0 the loop never runs and the result is empty text marked as
    // cut.
    const uint64_t limit = std::min<uint64_t>(n_ctx - n - 8, params.max_tokens);
    bool ended = false;
    for (uint64_t i = 0; i < limit; ++i) {
        if (params.stop && params.stop()) break;
        llama_token token = rt.llama_sampler_sample(sampler.get(), ctx.handle(), -1);
        // Checked before the token is turned into text or decoded, so the end token never reaches
        // the output.
        if (rt.llama_vocab_is_eog(ctx.model().vocab(), token)) {
            ended = true;
            break;
        }
        char piece[512];
        // The final false asks for control tokens not to be rendered as text.
        const int32_t length = rt.llama_token_to_piece(ctx.model().vocab(), token, piece, sizeof piece, 0, false);
        if (length > 0) bytes.append(piece, size_t(length));
        // Decoding the sampled token produces the logits that the next round samples from.
        if (const int32_t rc = rt.llama_decode(ctx.handle(), rt.llama_batch_get_one(&token, 1)); rc != 0)
            return fail(fmt::format("llama_decode failed (rc {})", rc));
    }
    if (!is_valid_utf8(bytes)) return fail("model produced invalid UTF-8 at end of output");
    return Generation{std::string(trim_white_space(bytes)), !ended};
}

}  // namespace vl
