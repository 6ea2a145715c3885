// 4096 token ids through IncrementalDecoder::feed_tokens against a plain loop of llama_decode
// calls in batches of 512 on a second context of the same model with the same parameters.
// Runs alternate; the fastest and the median run of each side and their ratios are printed
// (the fastest is the steadier figure on a busy machine).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "llm-runtime/incremental_decoder.h"
#include "llm-runtime/llama_api.h"

namespace {

using namespace vl;
using Clock = std::chrono::steady_clock;

constexpr int ids_per_run = 4096;
constexpr int runs = 15;
constexpr llama_token plain_token = 100;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a caller of the runtime writes by hand: one batch, refilled for each 512 ids.
double direct_loop(const LlmBackend& rt, llama_context* ctx) {
    rt.llama_memory_clear(rt.llama_get_memory(ctx), true);
    const auto start = Clock::now();
    llama_batch batch = rt.llama_batch_init(int32_t(LlmContext::batch_size), 0, 1);
    for (int done = 0; done < ids_per_run; done += int(LlmContext::batch_size)) {
        const int n = std::min(int(LlmContext::batch_size), ids_per_run - done);
        batch.n_tokens = n;
        for (int i = 0; i < n; ++i) {
            batch.token[i] = plain_token;
            batch.pos[i] = done + i;
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = i == n - 1;
        }
        if (rt.llama_decode(ctx, batch) != 0) std::fprintf(stderr, "[llm] direct decode failed\n");
    }
    rt.llama_batch_free(batch);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double through_decoder(IncrementalDecoder& decoder, const std::vector<int32_t>& ids) {
    decoder.clear();
    const auto start = Clock::now();
    if (auto r = decoder.feed_tokens(ids); !r) std::fprintf(stderr, "[llm] %s\n", r.error().c_str());
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const std::filesystem::path model_file = std::filesystem::path(MODELS_DIR) / "llama-forced.gguf";
    auto backend = init_llm_backend(RUNTIME_DIR);
    if (!backend) return std::fprintf(stderr, "[llm] %s\n", backend.error().c_str()), 1;
    auto model = load_llm_model(*backend, model_file, 0);
    auto other = load_llm_model(*backend, model_file, 0);
    if (!model || !other) return std::fprintf(stderr, "[llm] model did not load\n"), 1;
    auto decoder = new_incremental_decoder(std::move(*model));
    auto direct = create_llm_context(std::move(*other), IncrementalDecoder::context_size);
    if (!decoder || !direct) return std::fprintf(stderr, "[llm] context not created\n"), 1;

    const std::vector<int32_t> ids(ids_per_run, plain_token);
    const LlmBackend& rt = **backend;
    through_decoder(*decoder, ids);  // warm-up of both
    direct_loop(rt, direct->handle());
    std::vector<double> ours, theirs;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(through_decoder(*decoder, ids));
        theirs.push_back(direct_loop(rt, direct->handle()));
    }
    const double a = *std::ranges::min_element(ours), b = *std::ranges::min_element(theirs);
    const double ma = median(ours), mb = median(theirs);
    std::printf("%d ids, %d runs each: feed_tokens %.1f ms (median %.1f), direct llama_decode loop %.1f ms "
                "(median %.1f); ratio %.3f (median %.3f)\n",
                ids_per_run, runs, a, ma, b, mb, a / b, ma / mb);
}
