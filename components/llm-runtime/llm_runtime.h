// The llama.cpp runtime, bound at run time from a runtime folder: the binding, models, contexts
// and tokenization. Only opaque handles of the runtime appear here; its headers stay private.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct llama_model;
struct llama_vocab;
struct llama_context;

namespace vl {

// The bound runtime of one folder (llama_api.h). Shared, read-only, never unloaded.
struct LlmBackend;

// Binds the runtime in `dir` once per process and canonical folder; later calls for the same
// folder, however spelled, return the same backend. Errors: the system's text for a folder that
// cannot be resolved, "{file} not found in {folder}", "failed to load {path}: {loader}",
// "missing symbol {name}: {loader}".
Result<std::shared_ptr<const LlmBackend>> init_llm_backend(const std::filesystem::path& dir);

// The file of the runtime library `name` ("ggml", "ggml-base", "llama", "ggml-vulkan", …) in
// `dir`, when something exists there.
std::optional<std::filesystem::path> runtime_dll_in_dir(const std::filesystem::path& dir, std::string_view name);

// Whether the bound runtime can place model layers on a graphics device.
bool llm_supports_gpu_offload(const LlmBackend& backend);

// A loaded model file. Frees the model, then drops its share of the backend.
class LlmModel {
public:
    LlmModel() = default;
    LlmModel(std::shared_ptr<const LlmBackend> backend, llama_model* model, const llama_vocab* vocab)
        : backend_(std::move(backend)), model_(model), vocab_(vocab) {}
    LlmModel(LlmModel&& other) noexcept
        : backend_(std::move(other.backend_)), model_(std::exchange(other.model_, nullptr)),
          vocab_(std::exchange(other.vocab_, nullptr)) {}
    LlmModel& operator=(LlmModel&& other) noexcept;
    LlmModel(const LlmModel&) = delete;
    LlmModel& operator=(const LlmModel&) = delete;
    ~LlmModel() { reset(); }

    const LlmBackend& backend() const { return *backend_; }
    const std::shared_ptr<const LlmBackend>& shared_backend() const { return backend_; }
    llama_model* handle() const { return model_; }
    const llama_vocab* vocab() const { return vocab_; }
    explicit operator bool() const { return model_ != nullptr; }

    int32_t n_embd() const;
    int32_t n_vocab() const;
    int32_t n_ctx_train() const;  // the context the model was trained for: its positions

private:
    void reset();

    std::shared_ptr<const LlmBackend> backend_;
    llama_model* model_ = nullptr;
    const llama_vocab* vocab_ = nullptr;
};

// A context on a model it owns. Frees the context first, then the model.
class LlmContext {
public:
    static constexpr uint32_t batch_size = 512;  // the most tokens given to one decode

    LlmContext() = default;
    LlmContext(LlmModel model, llama_context* ctx) : model_(std::move(model)), ctx_(ctx) {}
    LlmContext(LlmContext&& other) noexcept
        : cached_tokens(std::move(other.cached_tokens)), model_(std::move(other.model_)),
          ctx_(std::exchange(other.ctx_, nullptr)) {}
    LlmContext& operator=(LlmContext&& other) noexcept;
    LlmContext(const LlmContext&) = delete;
    LlmContext& operator=(const LlmContext&) = delete;
    ~LlmContext() { reset(); }

    const LlmModel& model() const { return model_; }
    const LlmBackend& backend() const { return model_.backend(); }
    llama_context* handle() const { return ctx_; }
    uint32_t n_ctx() const;

    // The tokens whose state the context's memory holds from the last generation, so that the
    // next prompt decodes only what differs.
    std::vector<int32_t> cached_tokens;

private:
    void reset();

    LlmModel model_;
    llama_context* ctx_ = nullptr;
};

// Loads a GGUF model with `n_gpu_layers` on graphics devices (-1 all, 0 none). The file's
// metadata is read first, without its tensors: a file that is not regular or whose vocabulary
// the runtime would end the process on (two tokens of the same text) is refused with the load's
// text, its reason logged. Errors: "model path contains NUL", "failed to load model {path}".
Result<LlmModel> load_llm_model(std::shared_ptr<const LlmBackend> backend, const std::filesystem::path& path,
                                int32_t n_gpu_layers);

// A context of `n_ctx` tokens (batch size 512, thread count from the processors this process may
// use, LLM_RS_THREADS, LLM_RS_FLASH_ATTN and LLM_RS_SWA_FULL). Takes the model; on failure
// ("failed to create llama context") the model is released.
Result<LlmContext> create_llm_context(LlmModel model, uint32_t n_ctx);

// Token ids of `prompt`, no special token added; `parse_special` turns special-token text into
// its token. Errors: "prompt contains NUL", "prompt too long", "tokenization failed".
Result<std::vector<int32_t>> tokenize_prompt(const LlmModel& model, std::string_view prompt, bool parse_special);

// The text bytes of one token (special tokens render empty). Error: "token decoding failed".
Result<std::string> token_piece(const LlmModel& model, int32_t token);

}  // namespace vl
