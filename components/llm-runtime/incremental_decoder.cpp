/*
 * Feeds token ids or embedding vectors into one growing sequence and exposes the logits of the
 * newest item. Both kinds of input end in the same decode step, which assigns positions from a
 * running counter and advances it only on success. A failed decode blocks checked feeding and
 * logits until the decoder is cleared, which resets the runtime's memory and the counter together.
 */
#include "llm-runtime/incremental_decoder.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "llm-runtime/llama_api.h"

namespace vl {

Result<IncrementalDecoder> new_incremental_decoder(LlmModel model) {
    // Both sizes are read before the model is moved into the context. Requiring them to be
    // positive also keeps the later division by n_embd_ valid.
    const int32_t n_embd = model.n_embd();
    const int32_t n_vocab = model.n_vocab();
    if (n_embd <= 0 || n_vocab <= 0) return fail("invalid embedding model or context size");
    auto context = create_llm_context(std::move(model), IncrementalDecoder::context_size);
    if (!context) return fail(context.error());
    return IncrementalDecoder(std::move(*context), n_embd, n_vocab);
}

uint64_t IncrementalDecoder::free_room() const {
    const uint64_t size = context_.n_ctx();
    // The comparison comes first because the unsigned subtraction would wrap if the position ever
    // passed the context size.
    return size > next_pos_ ? size - next_pos_ : 0;
}

Result<> IncrementalDecoder::ensure_room(uint64_t n) const {
    if (failed_) return fail("decoder failed; clear the session before reuse");
    if (free_room() < n) return fail("decoder context is full");
    return {};
}

Result<> IncrementalDecoder::feed_tokens(std::span<const int32_t> ids) {
    // Ids and room are checked for the whole list up front, so a bad id near the end cannot leave
    // earlier ones decoded.
    if (std::ranges::any_of(ids, [&](int32_t id) { return id < 0 || id >= n_vocab_; }))
        return fail("token outside vocabulary");
    if (auto room = ensure_room(ids.size()); !room) return room;
    // A list of 1100 ids goes in as 512, 512 and 76.
    for (size_t done = 0; done < ids.size(); done += LlmContext::batch_size) {
        if (auto r = decode_batch(ids.subspan(done, std::min<size_t>(LlmContext::batch_size, ids.size() - done))); !r)
            return r;
    }
    return {};
}

Result<> IncrementalDecoder::decode_batch(std::span<const int32_t> ids) {
    return decode_items(ids.size(), ids.data(), nullptr);
}

Result<> IncrementalDecoder::decode_embeddings(std::span<const float> vectors) {
    if (vectors.size() % size_t(n_embd_) != 0)
        return fail(fmt::format("embedding data of {} values is not a whole number of {}-wide vectors",
                                vectors.size(), n_embd_));
    // With vectors 1024 wide, 2048 values make two items, each taking one position.
    return decode_items(vectors.size() / size_t(n_embd_), nullptr, vectors.data());
}

Result<> IncrementalDecoder::decode_items(size_t n, const int32_t* ids, const float* vectors) {
    if (n == 0) return {};
    // The runtime ends the whole process on a batch larger than the context's batch size.
    if (n > LlmContext::batch_size)
        return fail(fmt::format("decoder batch of {} items exceeds the batch size of {}", n, LlmContext::batch_size));

    std::vector<llama_pos> pos(n);
    // Positions continue from earlier calls: with next_pos_ at 100, three items get 100, 101 and
    // 102.
    for (size_t i = 0; i < n; ++i) pos[i] = llama_pos(next_pos_ + i);
    std::vector<int32_t> n_seq_id(n, 1);
    llama_seq_id sequence = 0;
    // Each item points at the same local sequence id, 0. These arrays are only borrowed by the
    // batch, so they must live until llama_decode returns.
    std::vector<llama_seq_id*> seq_id(n, &sequence);
    std::vector<int8_t> logits(n, 0);
    // Logits are requested for the last item only, which is the one last_logits reads with index
    // -1.
    logits.back() = 1;

    llama_batch batch{};
    batch.n_tokens = int32_t(n);
    // One of the two pointers is null, and that tells the runtime which kind of input the batch
    // holds.
    batch.token = const_cast<llama_token*>(ids);
    batch.embd = const_cast<float*>(vectors);
    batch.pos = pos.data();
    batch.n_seq_id = n_seq_id.data();
    batch.seq_id = seq_id.data();
    batch.logits = logits.data();

    const int32_t rc = context_.backend().llama_decode(context_.handle(), batch);
    if (rc != 0) {
        // next_pos_ stays where it was, though the runtime's memory may no longer match it;
        // clear() brings them back in step.
        has_logits_ = false;
        failed_ = true;
        return fail(fmt::format("embedding decode failed ({})", rc));
    }
    next_pos_ += n;
    has_logits_ = true;
    return {};
}

void IncrementalDecoder::clear() {
    const LlmBackend& rt = context_.backend();
    rt.llama_memory_clear(rt.llama_get_memory(context_.handle()), true);
    next_pos_ = 0;
    has_logits_ = false;
    failed_ = false;
}

// The span points into the context's own buffer rather than a copy, so callers that need the
// values longer must copy them.
Result<std::span<const float>> IncrementalDecoder::last_logits() const {
    if (!has_logits_ || failed_) return fail("no decoder logits available");
    const float* logits = context_.backend().llama_get_logits_ith(context_.handle(), -1);
    if (!logits) return fail("decoder returned null logits");
    return std::span<const float>(logits, size_t(n_vocab_));
}

}  // namespace vl
