/*
 * Brings three native runtimes up in one process and makes a minimal call into each: whisper,
 * which is linked in, then the llama and ggml shared libraries, then ONNX Runtime. The dynamic
 * libraries are opened by path, and their entry points are looked up by name before use.
 */
#include <gtest/gtest.h>

#include <onnxruntime_c_api.h>
#include <whisper.h>

#include <filesystem>
#include <string>

#include "common/dynlib.h"

namespace {
const std::filesystem::path deps = VELLORAN_DEPS_DIR;
}

TEST(Runtimes, WhisperLlamaAndOnnxRuntimeLoadInOneProcess) {
    // whisper.cpp, statically linked.
    std::string info = whisper_print_system_info();
    EXPECT_FALSE(info.empty());

    // The llama.cpp runtime: backends must be loaded from its folder before the back end starts.
    auto llama = vl::DynamicLibrary::open(deps / "llama/lib/libllama.v0.9.0.so");
    ASSERT_TRUE(llama) << llama.error();
    auto ggml = vl::DynamicLibrary::open(deps / "llama/lib/libggml.v0.9.0.so");
    ASSERT_TRUE(ggml) << ggml.error();
    auto load_all = ggml->function<void(const char*)>("ggml_backend_load_all_from_path");
    auto reg_count = ggml->function<size_t()>("ggml_backend_reg_count");
    auto backend_init = llama->function<void()>("llama_backend_init");
    auto backend_free = llama->function<void()>("llama_backend_free");
    // A failed lookup tests false, so this has to pass before any of the four is dereferenced.
    ASSERT_TRUE(load_all && reg_count && backend_init && backend_free);
    (*load_all)((deps / "llama/lib").c_str());
    EXPECT_GE((*reg_count)(), 1u);
    (*backend_init)();
    (*backend_free)();

    // ONNX Runtime through its C API.
    auto ort = vl::DynamicLibrary::open(deps / "onnxruntime/lib/libonnxruntime.so.1");
    ASSERT_TRUE(ort) << ort.error();
    auto get_base = ort->function<const OrtApiBase*()>("OrtGetApiBase");
    ASSERT_TRUE(get_base);
    // GetApi returns null when the loaded library is too old for the API version of the header
    // compiled in.
    const OrtApi* api = (*get_base)()->GetApi(ORT_API_VERSION);
    ASSERT_NE(api, nullptr);
    OrtEnv* env = nullptr;
    OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "smoke", &env);
    // CreateEnv reports success as a null status. The streamed message is evaluated only when the
    // assertion fails, so GetErrorMessage never gets that null.
    ASSERT_EQ(status, nullptr) << api->GetErrorMessage(status);
    api->ReleaseEnv(env);
}
