// The language-model worker: one thread that binds the runtime, keeps the translation model
// (slot 0) and the assistant model (slot 1) loaded for its life, and serves requests one at a
// time in arrival order, reporting through "llm:status" and the result events.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/result.h"
#include "llm-runtime/generation.h"
#include "llm-runtime/llm_runtime.h"
#include "llm/llm_requests.h"
#include "platform/event_target.h"

namespace vl {

inline constexpr std::array<uint32_t, 2> llm_slot_context_sizes = {4096, 8192};
inline constexpr int translation_slot = 0;
inline constexpr int assistant_slot = 1;

// The text of page requests that a worker discards because it was unloaded first.
inline constexpr std::string_view unloaded_before_request_text = "The AI model was unloaded before this request ran.";
// Translations of the live transcript's lines have ids below this (the pages' own range). They
// wait behind every other request, and at most `live_line_backlog` of them wait: beyond that the
// oldest is dropped with `behind_live_lines_text`.
inline constexpr uint64_t live_line_ids_end = 800000;
inline constexpr size_t live_line_backlog = 8;
inline constexpr std::string_view behind_live_lines_text = "Skipped: the AI model fell behind the live transcript";

// A dictation's translation that stopped at its token limit: the original is typed instead.
inline constexpr std::string_view translation_cut_text = "The translation was cut short";

// The worker's two model slots, used by its thread alone. A slot is filled on first use and
// stays filled until the record goes (each context frees its llama context, then its model).
struct LoadedModels {
    std::shared_ptr<const LlmBackend> backend;
    std::optional<std::filesystem::path> translate_model;
    std::optional<std::filesystem::path> assistant_model;
    int32_t n_gpu_layers = 0;
    std::array<std::optional<LlmContext>, 2> slots;
};

// The slot's context, loading its model first (with "llm:status" "loading") when it is empty.
// Errors: "model file missing", and those of load_llm_model and create_llm_context (the slot
// stays empty and the next call tries again).
Result<LlmContext*> ensure_llm_model(LoadedModels& models, EventTarget& events, int slot);

// A translation by the translation model when the worker has one (greedy, output cleaned),
// else by the assistant model (sampled, with the context). A language that is not in the table
// is refused. `stop` ends the generation early, as cut.
Result<Generation> translate_text(LoadedModels& models, EventTarget& events, std::string_view lang,
                                   std::string_view text, const std::optional<std::string>& context,
                                   std::function<bool()> stop = {});

// An explanation of one transcript line by the assistant model.
Result<Generation> explain_line(LoadedModels& models, EventTarget& events, const LlmRequest::Explain& request);

// A summary of a text by the assistant model, in chunks when it is long; cut when any pass was.
Result<Generation> summarize_text(LoadedModels& models, EventTarget& events, std::string_view text);

// The thread body. Binds the runtime of `config`, serves `requests` until Unload or a closed
// channel, and answers requests it discards (runtime not bound, queued behind Unload, live lines
// beyond the backlog) with a failure that says why. Requests are served in arrival order, except
// that live lines' translations wait behind the others; nothing passes an Unload.
void llm_worker(LlmWorkerConfig config, EventTarget& events, Receiver<LlmRequest> requests,
                std::shared_ptr<std::atomic<bool>> worker_alive);

}  // namespace vl
