/*
 * Opens the llama.cpp libraries of a folder, resolves their entry points into one LlmBackend and
 * builds models, contexts and token conversions on it. init_llm_backend comes first; its backend
 * goes into load_llm_model, the model into create_llm_context, and tokenize_prompt and token_piece
 * work on a loaded model. A context owns its model and a model holds a share of the backend, so
 * each is torn down before what it depends on. Bindings are kept in a process-wide map behind one
 * mutex.
 */
#include "llm-runtime/llm_runtime.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include <unistd.h>

#include <fmt/format.h>

#include "common/diag.h"
#include "common/dynlib.h"
#include "common/process.h"
#include "common/regular_file.h"
#include "llm-runtime/llama_api.h"

namespace vl {
namespace {

namespace fs = std::filesystem;

// The three libraries of a runtime folder, in the order they are opened.
enum RuntimeLibrary { ggml, ggml_base, llama };
// Indexed by RuntimeLibrary, as is the libs array in bind_runtime, so the names must stay in the
// enum's order.
constexpr const char* runtime_library_names[] = {"ggml", "ggml-base", "llama"};

// Linux file names of the runtime's libraries (their sonames); none for a library that never
// exists on this platform.
std::optional<std::string> runtime_file_name(std::string_view name) {
    if (name == "ggml") return "libggml.v0.9.0.so";
    if (name == "llama") return "libllama.v0.9.0.so";
    if (name == "ggml-metal") return std::nullopt;
    return fmt::format("lib{}.so", name);
}

std::mutex& binding_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Canonical folder -> its binding. Entries are never removed.
std::map<fs::path, std::shared_ptr<const LlmBackend>>& backend_cache() {
    // Allocated once and never deleted, so no destructor at process exit drops a binding that
    // other static objects may still use.
    static auto* cache = new std::map<fs::path, std::shared_ptr<const LlmBackend>>;
    return *cache;
}

void discard_log(ggml_log_level, const char*, void*) {}

// Installs the do-nothing log callback through every log setter the libraries export.
void silence_runtime(const DynamicLibrary (&libs)[3]) {
    const std::pair<RuntimeLibrary, const char*> setters[] = {
        {llama, "llama_log_set"}, {ggml_base, "ggml_log_set"}, {ggml, "ggml_log_set"}};
    for (auto [library, name] : setters)
        if (auto set = libs[library].function<void(ggml_log_callback, void*)>(name)) (*set)(discard_log, nullptr);
}

// The resolved path is the cache key, so a relative path, a symlink and the real path of one
// folder share a binding. A NUL is refused up front because c_str() would end there and realpath
// would resolve a shorter path.
Result<fs::path> canonical_folder(const fs::path& dir) {
    if (dir.native().find('\0') != std::string::npos) return fail("dll dir contains NUL");
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (!resolved) return fail(os_error_text(errno));
    fs::path canonical(resolved);
    std::free(resolved);
    return canonical;
}

Result<std::shared_ptr<const LlmBackend>> bind_runtime(const fs::path& folder) {
    // Every file must be there before any is opened: a missing libggml-base.so would otherwise
    // surface as the loader's missing-dependency text for libggml.
    fs::path files[3];
    for (int i = 0; i < 3; ++i) {
        auto file = runtime_dll_in_dir(folder, runtime_library_names[i]);
        if (!file)
            return fail(fmt::format("{} not found in {}", *runtime_file_name(runtime_library_names[i]),
                                    folder.string()));
        files[i] = std::move(*file);
    }
    // On failure the libraries close in reverse order of opening.
    DynamicLibrary libs[3];
    for (int i = 0; i < 3; ++i) {
        auto lib = DynamicLibrary::open(files[i]);
        if (!lib) return fail(lib.error());
        libs[i] = std::move(*lib);
    }

    // Done before ggml loads its backends, so that messages logged during that load are already
    // discarded. Setting LLM_RS_LOG to any value, even an empty one, leaves the runtime's log
    // callbacks alone.
    if (!std::getenv("LLM_RS_LOG")) silence_runtime(libs);

    auto load_all = libs[ggml].function<void(const char*)>("ggml_backend_load_all_from_path");
    if (!load_all) return fail(load_all.error());
    // Linux paths are bytes: the folder goes to ggml exactly as the file system names it.
    (*load_all)(folder.c_str());

    auto backend = std::make_shared<LlmBackend>();
// For each entry of the list, library is the RuntimeLibrary index of the exporting library and
// #name is the symbol looked up. The member's own pointer type supplies the signature, and the
// first missing symbol ends the binding with its error, so a finished backend has no null entry
// point.
#define VL_RESOLVE_ENTRY_POINT(name, library)                                          \
    if (auto f = libs[library].function<std::remove_pointer_t<decltype(backend->name)>>(#name)) \
        backend->name = *f;                                                            \
    else                                                                               \
        return fail(f.error());
    VL_LLAMA_ENTRY_POINTS(VL_RESOLVE_ENTRY_POINT)
#undef VL_RESOLVE_ENTRY_POINT

    backend->llama_backend_init();
    backend->ggml = libs[ggml].release();
    backend->ggml_base = libs[ggml_base].release();
    backend->llama = libs[llama].release();
    return backend;
}

// A decimal number that fits 32 signed bits, with an optional leading sign and nothing else.
std::optional<int32_t> env_int32(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    std::string_view text = value;
    // from_chars takes a minus sign but no plus, so a plus is stripped by hand. The digit check
    // after it stops "+-5" from being read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    }
    int32_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Overflow and leftover text both reject the value: "2147483648" and "8x" give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

Result<std::shared_ptr<const LlmBackend>> init_llm_backend(const fs::path& dir) {
    auto folder = canonical_folder(dir);
    if (!folder) return fail(folder.error());
    // Held through the whole binding, so two threads asking for the same folder cannot both load
    // it; the second waits and finds the entry.
    std::lock_guard lock(binding_mutex());
    auto& cache = backend_cache();
    if (auto it = cache.find(*folder); it != cache.end()) return it->second;
    auto backend = bind_runtime(*folder);
    // Only a success is stored, so a later call for a folder that failed tries again.
    if (backend) cache.emplace(*folder, *backend);
    return backend;
}

std::optional<fs::path> runtime_dll_in_dir(const fs::path& dir, std::string_view name) {
    auto file_name = runtime_file_name(name);
    if (!file_name) return std::nullopt;
    fs::path path = dir / *file_name;
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    return path;
}

bool llm_supports_gpu_offload(const LlmBackend& backend) { return backend.llama_supports_gpu_offload(); }

// ---- models ---------------------------------------------------------------------------------------

LlmModel& LlmModel::operator=(LlmModel&& other) noexcept {
    if (this != &other) {
        reset();
        backend_ = std::move(other.backend_);
        model_ = std::exchange(other.model_, nullptr);
        vocab_ = std::exchange(other.vocab_, nullptr);
    }
    return *this;
}

// The model is freed while backend_ is still held, since the free function is reached through it.
// All members end up empty, so a second call does nothing.
void LlmModel::reset() {
    if (model_) backend_->llama_model_free(model_);
    model_ = nullptr;
    vocab_ = nullptr;
    backend_.reset();
}

int32_t LlmModel::n_embd() const { return backend_->llama_model_n_embd(model_); }
int32_t LlmModel::n_vocab() const { return backend_->llama_vocab_n_tokens(vocab_); }

int32_t LlmModel::n_ctx_train() const { return backend_->llama_model_n_ctx_train(model_); }

namespace {

// Why the runtime must not be given the file at `path`, from its metadata alone, or nothing.
// The file is opened without blocking and must be regular, so that a FIFO in its place does not
// hold the loading thread.
std::optional<std::string> model_file_fault(const LlmBackend& backend, const fs::path& path) {
    auto fd = open_regular_file(path);
    if (!fd) return fd.error();
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd->get(), "rb"), &::fclose);
    if (!file) return os_error_text(errno);
    // The FILE now owns the descriptor and fclose closes it; without the release it would be
    // closed twice.
    fd->release();

    auto free_gguf = [&backend](gguf_context* g) { backend.gguf_free(g); };
    // Declared after file, so the metadata is freed before the file closes. no_alloc with a null
    // ctx reads the metadata without the tensor data.
    std::unique_ptr<gguf_context, decltype(free_gguf)> gguf(
        backend.gguf_init_from_file_ptr(file.get(), {.no_alloc = true, .ctx = nullptr}), free_gguf);
    if (!gguf) return std::nullopt;  // the runtime's own load reports what it cannot read

    // The runtime maps token texts to ids and asserts that no text appears twice.
    const int64_t tokens = backend.gguf_find_key(gguf.get(), "tokenizer.ggml.tokens");
    // The order matters: a missing key gives a negative index, which the type lookup must not see,
    // and an element type exists only for an array. A file without a string token list passes,
    // leaving the verdict to the load.
    if (tokens < 0 || backend.gguf_get_kv_type(gguf.get(), tokens) != GGUF_TYPE_ARRAY ||
        backend.gguf_get_arr_type(gguf.get(), tokens) != GGUF_TYPE_STRING)
        return std::nullopt;
    const size_t count = backend.gguf_get_arr_n(gguf.get(), tokens);
    // The views point into the gguf metadata, which outlives this set, so no text is copied. With
    // the texts "a", "b", "a" the third insert fails and the fault names token 2.
    std::unordered_set<std::string_view> seen;
    seen.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        std::string_view text = backend.gguf_get_arr_str(gguf.get(), tokens, i);
        if (!seen.insert(text).second) return fmt::format("token {} repeats the text of an earlier token", i);
    }
    return std::nullopt;
}

}  // namespace

Result<LlmModel> load_llm_model(std::shared_ptr<const LlmBackend> backend, const fs::path& path, int32_t n_gpu_layers) {
    // Linux paths are bytes: the file is opened by exactly the name the caller gave.
    if (path.native().find('\0') != std::string::npos) return fail("model path contains NUL");
    if (auto fault = model_file_fault(*backend, path)) {
        diagf("llm", "refused model {}: {}", path.string(), *fault);
        return fail("failed to load model " + path.string());
    }
    llama_model_params params = backend->llama_model_default_params();
    params.devices = nullptr;
    params.n_gpu_layers = n_gpu_layers;
    llama_model* model = backend->llama_model_load_from_file(path.c_str(), params);
    if (!model) return fail("failed to load model " + path.string());
    const llama_vocab* vocab = backend->llama_model_get_vocab(model);
    return LlmModel(std::move(backend), model, vocab);
}

// ---- contexts -------------------------------------------------------------------------------------

LlmContext& LlmContext::operator=(LlmContext&& other) noexcept {
    if (this != &other) {
        reset();
        cached_tokens = std::move(other.cached_tokens);
        model_ = std::move(other.model_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

// The context goes first, as it was created on the model and is freed through the model's backend;
// assigning an empty LlmModel then frees the model.
void LlmContext::reset() {
    if (ctx_) model_.backend().llama_free(ctx_);
    ctx_ = nullptr;
    cached_tokens.clear();
    model_ = LlmModel();
}

uint32_t LlmContext::n_ctx() const { return backend().llama_n_ctx(ctx_); }

int32_t llm_thread_count(unsigned processors) {
    if (auto forced = env_int32("LLM_RS_THREADS"); forced && *forced > 0) return *forced;
    // Half the processors, but at least 4 and at most 16, and never more than exist: 2 gives 2, 6
    // gives 4, 12 gives 6, 64 gives 16. An unknown count is taken as 8 and gives 4.
    unsigned p = processors ? processors : 8;
    return int32_t(std::min(16u, std::min(p, std::max(4u, p / 2))));
}

llama_context_params llm_context_params(const LlmBackend& backend, uint32_t n_ctx, unsigned processors) {
    llama_context_params params = backend.llama_context_default_params();
    params.n_ctx = n_ctx;
    params.n_batch = LlmContext::batch_size;
    params.n_threads = params.n_threads_batch = llm_thread_count(processors);
    // A positive number enables flash attention, zero or a negative one disables it; an unset or
    // unparsable variable keeps the runtime's default.
    if (auto flash = env_int32("LLM_RS_FLASH_ATTN"))
        params.flash_attn_type = *flash > 0 ? LLAMA_FLASH_ATTN_TYPE_ENABLED : LLAMA_FLASH_ATTN_TYPE_DISABLED;
    if (const char* swa = std::getenv("LLM_RS_SWA_FULL")) {
        if (std::string_view(swa) == "1") params.swa_full = true;
        if (std::string_view(swa) == "0") params.swa_full = false;
    }
    return params;
}

Result<LlmContext> create_llm_context(LlmModel model, uint32_t n_ctx) {
    llama_context_params params = llm_context_params(model.backend(), n_ctx, available_processors());
    llama_context* ctx = model.backend().llama_init_from_model(model.handle(), params);
    if (!ctx) return fail("failed to create llama context");
    return LlmContext(std::move(model), ctx);
}

// ---- tokens ---------------------------------------------------------------------------------------

Result<std::vector<int32_t>> tokenize_prompt(const LlmModel& model, std::string_view prompt, bool parse_special) {
    if (prompt.find('\0') != std::string_view::npos) return fail("prompt contains NUL");
    if (prompt.size() > size_t(INT32_MAX)) return fail("prompt too long");
    const std::string text(prompt);  // NUL-terminated for the runtime
    const LlmBackend& rt = model.backend();
    const auto length = int32_t(text.size());
    // Room for one token per byte plus 32 as a first guess: a 10-byte prompt gets 42 slots. The
    // cap keeps the size within the int32_t passed to the runtime.
    std::vector<int32_t> tokens(std::min<size_t>(text.size() + 32, INT32_MAX), 0);
    int32_t n = rt.llama_tokenize(model.vocab(), text.c_str(), length, tokens.data(), int32_t(tokens.size()), false,
                                  parse_special);
    // A negative result is the count needed, negated: -50 sizes the buffer to 50 and the call is
    // repeated once.
    if (n < 0) {
        tokens.assign(size_t(-int64_t(n)), 0);
        n = rt.llama_tokenize(model.vocab(), text.c_str(), length, tokens.data(), int32_t(tokens.size()), false,
                              parse_special);
        if (n < 0) return fail("tokenization failed");
    }
    tokens.resize(size_t(n));
    return tokens;
}

Result<std::string> token_piece(const LlmModel& model, int32_t token) {
    const LlmBackend& rt = model.backend();
    std::string piece(256, '\0');
    // Same two-step scheme as tokenize_prompt, starting from 256 bytes. The last two arguments
    // strip no leading spaces and keep special tokens from being rendered.
    int32_t n = rt.llama_token_to_piece(model.vocab(), token, piece.data(), int32_t(piece.size()), 0, false);
    if (n < 0) {
        piece.assign(size_t(-int64_t(n)), '\0');
        n = rt.llama_token_to_piece(model.vocab(), token, piece.data(), int32_t(piece.size()), 0, false);
        if (n < 0) return fail("token decoding failed");
    }
    piece.resize(size_t(n));
    return piece;
}

}  // namespace vl
