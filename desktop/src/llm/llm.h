// The door to the local language model: every request passes submit_llm_request, which checks
// that what it needs is installed, starts the worker on the first request and queues the
// request to it. The worker answers with events (or a dictation's reply channel).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "llm/llm_requests.h"
#include "platform/event_target.h"

namespace vl {

// Checks the request against what is installed, then queues it to the running worker, or
// starts a worker (reading the settings file and the model look-ups) with the request as its
// first message. An Unload is never refused and starts nothing. A refused request is dropped
// (a dictation's reply channel closes). `events` must outlive the worker.
Result<> submit_llm_request(LlmWorker& worker, EventTarget& events, LlmRequest request);

// The translation model of a new worker: the one `translateModel` names ("good": the 1.8B
// file, "better": the 7B file) when found, else the 7B file, else the 1.8B file.
std::optional<std::filesystem::path> choose_translation_model(const std::optional<std::string>& setting,
                                                              const std::optional<std::filesystem::path>& small,
                                                              const std::optional<std::filesystem::path>& better);

// The model layers a new worker places on the GPU (-1 all, 0 none): LLM_GPU ("0" none, any
// other text all) when set, else all when `gpu` (absent: on) and the runtime folder holds a
// graphics back end.
int32_t choose_gpu_layers(const char* llm_gpu_env, std::optional<bool> gpu, const std::filesystem::path& runtime_dir);

}  // namespace vl
