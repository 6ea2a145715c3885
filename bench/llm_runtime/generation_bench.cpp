// Tokens per second of generate_text against a direct loop of llama_decode with a greedy sampler
// (what a caller of the runtime writes by hand) on the same wide generated model, with the same
// context size and threads. Each run decodes the same prompt from an empty memory and then 64
// new tokens (the model never ends). Runs alternate; the fastest and the median of each side
// and their ratios are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "llm-runtime/generation.h"
#include "llm-runtime/llama_api.h"

namespace {

using namespace vl;
using Clock = std::chrono::steady_clock;

constexpr uint64_t new_tokens = 64;
constexpr int runs = 5;
const std::string prompt = "<|im_start|>system\nYou are a test.<|im_end|>\n<|im_start|>user\nSay words.<|im_end|>\n"
                           "<|im_start|>assistant\n";

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double direct_loop(LlmContext& ctx, const std::vector<llama_token>& tokens, size_t& produced) {
    const LlmBackend& rt = ctx.backend();
    const auto start = Clock::now();
    rt.llama_memory_clear(rt.llama_get_memory(ctx.handle()), true);
    llama_sampler* sampler = rt.llama_sampler_chain_init(rt.llama_sampler_chain_default_params());
    rt.llama_sampler_chain_add(sampler, rt.llama_sampler_init_greedy());
    std::vector<llama_token> input = tokens;
    if (rt.llama_decode(ctx.handle(), rt.llama_batch_get_one(input.data(), int32_t(input.size()))) != 0)
        std::fprintf(stderr, "[llm] direct prompt decode failed\n");
    std::string bytes;
    produced = 0;
    for (uint64_t i = 0; i < new_tokens; ++i) {
        llama_token token = rt.llama_sampler_sample(sampler, ctx.handle(), -1);
        if (rt.llama_vocab_is_eog(ctx.model().vocab(), token)) break;
        char piece[512];
        const int32_t n = rt.llama_token_to_piece(ctx.model().vocab(), token, piece, sizeof piece, 0, false);
        if (n > 0) bytes.append(piece, size_t(n));
        if (rt.llama_decode(ctx.handle(), rt.llama_batch_get_one(&token, 1)) != 0) break;
        ++produced;
    }
    rt.llama_sampler_free(sampler);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double through_generate_text(LlmContext& ctx) {
    ctx.cached_tokens.clear();  // the whole prompt again, as the direct loop does
    const auto start = Clock::now();
    auto text = generate_text(ctx, Prompt{{prompt, true}}, {.max_tokens = new_tokens, .temperature = 0.0f});
    if (!text) std::fprintf(stderr, "[llm] %s\n", text.error().c_str());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const std::filesystem::path model_file = std::filesystem::path(MODELS_DIR) / "llama-wide-uniform.gguf";
    auto backend = init_llm_backend(RUNTIME_DIR);
    if (!backend) return std::fprintf(stderr, "[llm] %s\n", backend.error().c_str()), 1;
    auto model = load_llm_model(*backend, model_file, 0);
    auto other = load_llm_model(*backend, model_file, 0);
    if (!model || !other) return std::fprintf(stderr, "[llm] model did not load\n"), 1;
    auto ours = create_llm_context(std::move(*model), 4096);
    auto direct = create_llm_context(std::move(*other), 4096);
    if (!ours || !direct) return std::fprintf(stderr, "[llm] context not created\n"), 1;
    auto tokens = tokenize_prompt(direct->model(), prompt, true);
    if (!tokens) return std::fprintf(stderr, "[llm] %s\n", tokens.error().c_str()), 1;

    size_t produced = 0;
    through_generate_text(*ours);  // warm-up of both
    direct_loop(*direct, *tokens, produced);
    std::vector<double> a, b;
    for (int run = 0; run < runs; ++run) {
        a.push_back(through_generate_text(*ours));
        b.push_back(direct_loop(*direct, *tokens, produced));
    }
    const double fa = *std::ranges::min_element(a), fb = *std::ranges::min_element(b);
    const double ma = median(a), mb = median(b);
    std::printf("%zu prompt tokens + %zu new tokens, %d runs each: generate_text %.1f tokens/s (median %.1f), direct "
                "loop %.1f tokens/s (median %.1f); time ratio %.3f (median %.3f)\n",
                tokens->size(), produced, runs, double(produced) / fa, double(produced) / ma, double(produced) / fb,
                double(produced) / mb, fa / fb, ma / mb);
}
