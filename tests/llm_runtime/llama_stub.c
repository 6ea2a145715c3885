/* A libllama that exports the runtime's entry point names and does nothing. */
#define STUB(name) \
    void name(void) {}

/* Each line defines an empty function under exactly the given name, so the symbol can be found in
   a library built from this. Parameters and return types are not the real ones, so the functions
   serve for lookup, not for results. Defining OMIT_BATCH_FREE or OMIT_LOG_SET leaves out that one
   symbol, giving a library that lacks a single entry point. llama_log_set alone takes parameters,
   and ignores them. */
STUB(llama_backend_init)
STUB(llama_supports_gpu_offload)
STUB(llama_model_default_params)
STUB(llama_model_load_from_file)
STUB(llama_model_free)
STUB(llama_context_default_params)
STUB(llama_init_from_model)
STUB(llama_free)
STUB(llama_n_ctx)
STUB(llama_n_ctx_seq)
STUB(llama_model_get_vocab)
STUB(llama_model_n_embd)
STUB(llama_model_n_ctx_train)
STUB(llama_vocab_n_tokens)
STUB(llama_get_logits_ith)
STUB(llama_tokenize)
STUB(llama_token_to_piece)
STUB(llama_vocab_is_eog)
STUB(llama_batch_get_one)
STUB(llama_decode)
STUB(llama_get_memory)
STUB(llama_memory_clear)
STUB(llama_memory_seq_rm)
STUB(llama_memory_seq_cp)
STUB(llama_memory_seq_keep)
STUB(llama_memory_seq_pos_min)
STUB(llama_batch_init)
#ifndef OMIT_BATCH_FREE
STUB(llama_batch_free)
#endif
STUB(llama_sampler_chain_default_params)
STUB(llama_sampler_chain_init)
STUB(llama_sampler_chain_add)
STUB(llama_sampler_init_top_k)
STUB(llama_sampler_init_top_p)
STUB(llama_sampler_init_temp)
STUB(llama_sampler_init_dist)
STUB(llama_sampler_init_greedy)
STUB(llama_sampler_sample)
STUB(llama_sampler_free)

#ifndef OMIT_LOG_SET
void llama_log_set(void (*callback)(int, const char*, void*), void* user_data) {
    (void)callback;
    (void)user_data;
}
#endif
