/*
 * Hands requests to one language-model worker thread and starts that thread when no running one
 * takes them. A request is first checked against the installed files, then offered to the current
 * channel under the worker lock; if it comes back unsent, it becomes the first message of a new
 * worker. The model paths and GPU layers are chosen at that start, from the settings file, the
 * environment and the files found.
 */
#include "llm/llm.h"

#include <cstdlib>
#include <utility>

#include "common/text.h"
#include "core/settings.h"
#include "llm-runtime/llm_runtime.h"
#include "llm/llm_worker.h"
#include "models/catalogue.h"
#include "models/llm_files.h"

namespace vl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view files_not_found = "AI model files not found \u2014 download them in Settings first";

// A request kind named in neither test below needs only the engine.
Result<> check_installed(const LlmRequest& request) {
    const AiStatus available = llm_availability();
    if (!available.engine) return fail("The AI engine is not downloaded yet. Download it in Settings first");
    const bool needs_translate = std::holds_alternative<LlmRequest::Translate>(request.kind) ||
                                 std::holds_alternative<LlmRequest::DictationTranslate>(request.kind) ||
                                 std::holds_alternative<LlmRequest::WarmUp>(request.kind);
    if (needs_translate && !available.translate)
        return fail("The translation model is not downloaded yet. Download it in Settings first");
    const bool needs_assistant = std::holds_alternative<LlmRequest::Explain>(request.kind) ||
                                 std::holds_alternative<LlmRequest::Summarize>(request.kind);
    if (needs_assistant && !available.assistant)
        return fail("The summaries and explanations model is not downloaded yet. Download it in Settings first");
    return {};
}

// Called under the worker lock with an empty sender slot.
Result<> start_llm_worker(LlmWorker& worker, EventTarget& events, LlmRequest first) {
    auto runtime = find_llm_runtime_dir();
    if (!runtime) return fail(std::string(files_not_found));
    auto small = find_llm_model_file("LLM_TRANSLATE_MODEL", translate_model_file);
    auto better = find_llm_model_file("LLM_TRANSLATE_BETTER_MODEL", translate_better_model_file);
    const Settings settings = read_settings_file();
    auto translate_model = choose_translation_model(settings.translateModel, small, better);
    auto assistant_model = find_llm_model_file("LLM_MODEL", assistant_model_file);
    // One model is enough to start; the other path then stays empty in the configuration.
    if (!translate_model && !assistant_model) return fail(std::string(files_not_found));
    LlmWorkerConfig config{*runtime, std::move(translate_model), std::move(assistant_model),
                           choose_gpu_layers(std::getenv("LLM_GPU"), settings.gpu, *runtime)};

    // Queued before the thread runs, so that it is the worker's first message.
    auto [sender, receiver] = make_channel<LlmRequest>();
    (void)sender.send(std::move(first));
    // The count goes up before the thread exists, so a worker that is just starting is already
    // included. The thread takes it down when llm_worker returns, and the failure branch does so
    // when the body never ran.
    auto running = worker.threads_running;
    ++*running;
    auto thread = worker.start_thread(
        "llm-worker", [config = std::move(config), &events, receiver = std::move(receiver),
                       alive = worker.worker_alive, running]() mutable {
            llm_worker(std::move(config), events, std::move(receiver), std::move(alive));
            --*running;
        });
    if (!thread) {
        --*running;
        // The request went with the thread's body; a dictation's reply channel is closed.
        std::string cause = thread.error();
        constexpr std::string_view frame = "failed to start the llm-worker thread: ";
        // Avoids saying the same thing twice: "failed to start the llm-worker thread: X" is
        // returned as "failed to start the AI worker: X". Text without that opening is kept whole.
        if (cause.starts_with(frame)) cause.erase(0, frame.size());
        return fail("failed to start the AI worker: " + cause);
    }
    thread->detach();
    // Stored only once the thread has started, so a failed start leaves the slot empty and the
    // next request tries again.
    worker.sender = std::move(sender);
    return {};
}

}  // namespace

std::optional<fs::path> choose_translation_model(const std::optional<std::string>& setting,
                                                 const std::optional<fs::path>& small,
                                                 const std::optional<fs::path>& better) {
    // A named model that was not found falls through: "good" with only the better file present
    // gives the better one. With neither file the result is empty.
    if (setting == "good" && small) return small;
    if (setting == "better" && better) return better;
    return better ? better : small;
}

int32_t choose_gpu_layers(const char* llm_gpu_env, std::optional<bool> gpu, const fs::path& runtime_dir) {
    // The variable wins over the setting and skips the back-end check, so "1" gives -1 even with
    // no graphics library present. Text that is not valid UTF-8 is treated as if the variable were
    // unset.
    if (llm_gpu_env && is_valid_utf8(llm_gpu_env)) return std::string_view(llm_gpu_env) == "0" ? 0 : -1;
    if (!gpu.value_or(true)) return 0;
    const bool graphics_back_end =
        runtime_dll_in_dir(runtime_dir, "ggml-vulkan") || runtime_dll_in_dir(runtime_dir, "ggml-metal");
    return graphics_back_end ? -1 : 0;
}

Result<> submit_llm_request(LlmWorker& worker, EventTarget& events, LlmRequest request) {
    const bool unload = std::holds_alternative<LlmRequest::Unload>(request.kind);
    if (!unload)
        if (auto installed = check_installed(request); !installed) return installed;

    // Held across both the send and the start, so two simultaneous requests cannot each find no
    // worker and start one.
    std::lock_guard lock(worker.mutex);
    // An empty result means the request was queued; otherwise it is handed back, so it can be
    // moved on to a new worker.
    auto unsent = send_or_take_back(worker.sender, std::move(request));
    if (!unsent) return {};
    request = std::move(*unsent);
    // With no worker to take it there is nothing to unload, which counts as success.
    if (unload) return {};
    return start_llm_worker(worker, events, std::move(request));
}

}  // namespace vl
