// The bound llama.cpp runtime: the entry points it must export, resolved once per runtime folder.
// Private to this target and its tests: llama.h's ggml is not whisper.cpp's.
#pragma once

#include <ggml-backend.h>
#include <gguf.h>
#include <llama.h>

#include <cstdint>

#include "llm-runtime/llm_runtime.h"

static_assert(sizeof(llama_model_params) == 80, "llama.h does not match the v0.9.0 runtime");
static_assert(sizeof(llama_context_params) == 168, "llama.h does not match the v0.9.0 runtime");
static_assert(sizeof(llama_batch) == 56, "llama.h does not match the v0.9.0 runtime");

// Every entry point a runtime folder must export, in the order they are resolved, with the
// library (ggml, ggml-base or llama) that exports it.
#define VL_LLAMA_ENTRY_POINTS(X)                                                                   \
    X(llama_backend_init, llama)                                                                   \
    X(llama_supports_gpu_offload, llama)                                                           \
    X(ggml_backend_dev_count, ggml)                                                                \
    X(ggml_backend_dev_get, ggml)                                                                  \
    X(ggml_backend_dev_type, ggml_base)                                                            \
    X(ggml_backend_dev_backend_reg, ggml_base)                                                     \
    X(ggml_backend_reg_name, ggml_base)                                                            \
    X(ggml_backend_dev_description, ggml_base)                                                     \
    X(ggml_backend_dev_memory, ggml_base)                                                          \
    X(ggml_backend_load, ggml)                                                                     \
    X(gguf_init_from_file_ptr, ggml_base)                                                          \
    X(gguf_free, ggml_base)                                                                        \
    X(gguf_find_key, ggml_base)                                                                    \
    X(gguf_get_kv_type, ggml_base)                                                                 \
    X(gguf_get_arr_type, ggml_base)                                                                \
    X(gguf_get_arr_n, ggml_base)                                                                   \
    X(gguf_get_arr_str, ggml_base)                                                                 \
    X(llama_model_default_params, llama)                                                           \
    X(llama_model_load_from_file, llama)                                                           \
    X(llama_model_free, llama)                                                                     \
    X(llama_context_default_params, llama)                                                         \
    X(llama_init_from_model, llama)                                                                \
    X(llama_free, llama)                                                                           \
    X(llama_n_ctx, llama)                                                                          \
    X(llama_n_ctx_seq, llama)                                                                      \
    X(llama_model_get_vocab, llama)                                                                \
    X(llama_model_n_embd, llama)                                                                   \
    X(llama_model_n_ctx_train, llama)                                                              \
    X(llama_vocab_n_tokens, llama)                                                                 \
    X(llama_get_logits_ith, llama)                                                                 \
    X(llama_tokenize, llama)                                                                       \
    X(llama_token_to_piece, llama)                                                                 \
    X(llama_vocab_is_eog, llama)                                                                   \
    X(llama_batch_get_one, llama)                                                                  \
    X(llama_decode, llama)                                                                         \
    X(llama_get_memory, llama)                                                                     \
    X(llama_memory_clear, llama)                                                                   \
    X(llama_memory_seq_rm, llama)                                                                  \
    X(llama_memory_seq_cp, llama)                                                                  \
    X(llama_memory_seq_keep, llama)                                                                \
    X(llama_memory_seq_pos_min, llama)                                                             \
    X(llama_batch_init, llama)                                                                     \
    X(llama_batch_free, llama)                                                                     \
    X(llama_sampler_chain_default_params, llama)                                                   \
    X(llama_sampler_chain_init, llama)                                                             \
    X(llama_sampler_chain_add, llama)                                                              \
    X(llama_sampler_init_top_k, llama)                                                             \
    X(llama_sampler_init_top_p, llama)                                                             \
    X(llama_sampler_init_temp, llama)                                                              \
    X(llama_sampler_init_dist, llama)                                                              \
    X(llama_sampler_init_greedy, llama)                                                            \
    X(llama_sampler_sample, llama)                                                                 \
    X(llama_sampler_free, llama)

namespace vl {

// Immutable once built; shared by every model of the runtime folder and never unloaded.
// A copy with some entry points replaced serves tests that watch or bend what the runtime does.
struct LlmBackend {
#define VL_DECLARE_ENTRY_POINT(name, library) decltype(&::name) name = nullptr;
    VL_LLAMA_ENTRY_POINTS(VL_DECLARE_ENTRY_POINT)
#undef VL_DECLARE_ENTRY_POINT
    // dlopen handles of libggml, libggml-base and libllama.
    void* ggml = nullptr;
    void* ggml_base = nullptr;
    void* llama = nullptr;
};

// The thread count of a new context for a machine with `processors` logical processors (0: the
// system reports none), unless LLM_RS_THREADS names a positive count.
int32_t llm_thread_count(unsigned processors);

// The parameter block of a new context: the runtime's defaults, the application's sizes and the
// LLM_RS_* overrides of the environment.
llama_context_params llm_context_params(const LlmBackend& backend, uint32_t n_ctx, unsigned processors);

}  // namespace vl
