// The records that every sender of language-model work shares with the worker: the request
// message, the worker's part of the application state, and what a new worker starts with.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "channel.h"
#include "result.h"
#include "thread.h"

namespace vl {

struct LlmRequest {
    // Answered by "llm:translated".
    struct Translate {
        uint64_t id = 0;
        std::optional<std::string> from;  // carried, never read
        std::string lang;
        std::string text;
        std::optional<std::string> context;  // earlier lines, context only
    };
    // Answered by "llm:explained".
    struct Explain {
        uint64_t id = 0;
        std::string text;
        std::optional<std::string> context;
        std::optional<std::string> translation;
        std::optional<std::string> lang;  // the translation's language
    };
    // Answered by "llm:summary".
    struct Summarize {
        uint64_t id = 0;
        std::string text;
    };
    // Answered once on `reply`: the translated text or the failure text. A request that is
    // refused or discarded closes the channel unanswered.
    struct DictationTranslate {
        std::string text;
        std::string lang;
        Sender<Result<std::string>> reply;
    };
    // Loads the translation model ahead of a translated dictation.
    struct WarmUp {};
    // Ends the worker after the requests queued before it.
    struct Unload {};

    std::variant<Translate, Explain, Summarize, DictationTranslate, WarmUp, Unload> kind;
};

// What a new worker starts with, fixed for its life.
struct LlmWorkerConfig {
    std::filesystem::path runtime_dir;
    std::optional<std::filesystem::path> translate_model;  // slot 0
    std::optional<std::filesystem::path> assistant_model;  // slot 1
    int32_t n_gpu_layers = 0;                              // -1 all layers on the GPU, 0 none
};

using ThreadStarter = Result<std::thread> (*)(std::string name, std::move_only_function<void()> body);

// The language-model worker's part of the application state, created once.
struct LlmWorker {
    // Set once a worker has bound the runtime, cleared when it ends after Unload or a closed
    // channel.
    std::shared_ptr<std::atomic<bool>> worker_alive = std::make_shared<std::atomic<bool>>(false);
    // Worker threads from the moment one is created until it returns (an ended worker may still
    // be finishing while its successor starts). A worker still binding the runtime or loading a
    // model holds the files open too.
    std::shared_ptr<std::atomic<int>> threads_running = std::make_shared<std::atomic<int>>(0);

    // The running (or ended, not yet noticed) worker's channel; empty when none was started.
    std::mutex mutex;
    Sender<LlmRequest> sender;

    // How worker threads are started; tests replace it to see a refused thread.
    ThreadStarter start_thread = vl::start_thread;
};

}  // namespace vl
