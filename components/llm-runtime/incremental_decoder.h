// A language model run step by step: items (token ids or embedding vectors) go in at increasing
// positions of one sequence, and the logits of the last item come out; nothing is decoded twice.
#pragma once

#include <cstdint>
#include <span>

#include "llm-runtime/llm_runtime.h"

namespace vl {

class IncrementalDecoder {
public:
    static constexpr uint32_t context_size = 16384;

    explicit IncrementalDecoder(LlmContext context, int32_t n_embd, int32_t n_vocab)
        : context_(std::move(context)), n_embd_(n_embd), n_vocab_(n_vocab) {}

    // Decodes the ids in batches of at most 512. Errors: "token outside vocabulary" and the
    // errors of ensure_room (nothing decoded); the first failing batch's error (earlier batches
    // stay decoded).
    Result<> feed_tokens(std::span<const int32_t> ids);

    // Succeeds when `n` more items fit. Errors: "decoder failed; clear the session before reuse",
    // "decoder context is full".
    Result<> ensure_room(uint64_t n) const;

    // Decodes ids, or embedding vectors of n_embd floats one after the other, in one call of the
    // runtime, without a room check. At most 512 items; more are refused and nothing changes.
    // A failing decode leaves the decoder Failed: "embedding decode failed ({rc})".
    Result<> decode_batch(std::span<const int32_t> ids);
    Result<> decode_embeddings(std::span<const float> vectors);

    // Back to empty, from any state.
    void clear();

    // The n_vocab logits of the last decoded item, valid until the next decode or clear.
    // Errors: "no decoder logits available", "decoder returned null logits".
    Result<std::span<const float>> last_logits() const;

    uint64_t next_pos() const { return next_pos_; }
    // Positions left in the context (0 when full).
    uint64_t free_room() const;
    bool failed() const { return failed_; }
    int32_t n_embd() const { return n_embd_; }
    int32_t n_vocab() const { return n_vocab_; }
    const LlmContext& context() const { return context_; }
    const LlmModel& model() const { return context_.model(); }

private:
    Result<> decode_items(size_t n, const int32_t* ids, const float* vectors);

    LlmContext context_;
    uint64_t next_pos_ = 0;
    int32_t n_embd_ = 0;
    int32_t n_vocab_ = 0;
    bool has_logits_ = false;
    bool failed_ = false;
};

// A decoder with a 16384-token context on `model`, which it owns from then on. Errors:
// "invalid embedding model or context size", the errors of create_llm_context.
Result<IncrementalDecoder> new_incremental_decoder(LlmModel model);

}  // namespace vl
