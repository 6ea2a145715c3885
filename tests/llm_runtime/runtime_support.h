// The real llama.cpp runtime of the dependency folder, the generated models, and backends whose
// entry points are watched or bent by a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm-runtime/llama_api.h"
#include "llm-runtime/llm_runtime.h"
#include "tests/engines/few_cpus.h"
#include "tests/engines/scoped_env.h"

namespace vl::test {

namespace fs = std::filesystem;

inline const fs::path runtime_dir = fs::path(VELLORAN_DEPS_DIR) / "llama/lib";
inline const fs::path models_dir = MODELS_DIR;

inline std::shared_ptr<const LlmBackend> real_runtime() {
    static auto backend = init_llm_backend(runtime_dir);
    if (!backend) ADD_FAILURE() << backend.error();
    return backend ? *backend : nullptr;
}

// A copy of the real backend with some entry points replaced.
inline std::shared_ptr<const LlmBackend> bent_runtime(const std::function<void(LlmBackend&)>& bend) {
    auto copy = std::make_shared<LlmBackend>(*real_runtime());
    bend(*copy);
    return copy;
}

// Records the size of every batch given to llama_decode; can make one call fail.
struct DecodeWatch {
    static inline std::vector<int32_t> batches;
    // The index of the call to fail (among the calls recorded) and the code it returns.
    static inline std::optional<std::pair<size_t, int32_t>> failure;

    static int32_t decode(llama_context* ctx, llama_batch batch) {
        batches.push_back(batch.n_tokens);
        if (failure && failure->first == batches.size() - 1) return failure->second;
        return real_runtime()->llama_decode(ctx, batch);
    }
    static void reset() {
        batches.clear();
        failure.reset();
    }
    static std::shared_ptr<const LlmBackend> runtime() {
        reset();
        return bent_runtime([](LlmBackend& b) { b.llama_decode = decode; });
    }
};

inline LlmModel load_model(std::shared_ptr<const LlmBackend> backend, const std::string& file) {
    auto model = load_llm_model(std::move(backend), models_dir / file, 0);
    if (!model) ADD_FAILURE() << model.error();
    return model ? std::move(*model) : LlmModel();
}

inline LlmContext make_context(std::shared_ptr<const LlmBackend> backend, const std::string& file, uint32_t n_ctx) {
    auto ctx = create_llm_context(load_model(std::move(backend), file), n_ctx);
    if (!ctx) ADD_FAILURE() << ctx.error();
    return ctx ? std::move(*ctx) : LlmContext();
}

}  // namespace vl::test
