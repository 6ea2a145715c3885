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
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "common/thread.h"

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
    // refused or discarded closes the channel unanswered. A request whose waiter has dropped the
    // receiving end is abandoned: skipped, or its generation stopped.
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

// Translated dictations' threads, kept after their sessions end so that the inference worker
// moves on while they type the last translations; each types only after the one before it has
// ended. A thread is joined once a later one is kept after it has returned, or when the record
// goes.
class DictationThreads {
public:
    DictationThreads() = default;
    DictationThreads(const DictationThreads&) = delete;
    DictationThreads& operator=(const DictationThreads&) = delete;
    ~DictationThreads() {
        for (Kept& kept : kept_) kept.thread.join();
    }

    // `done` is set by the thread's body as its last step.
    void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> done) {
        std::vector<Kept> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = kept_.begin(); it != kept_.end();) {
                if (!it->done->load()) {
                    ++it;
                    continue;
                }
                ended.push_back(std::move(*it));
                it = kept_.erase(it);
            }
            kept_.push_back({std::move(thread), std::move(done)});
        }
        for (Kept& kept : ended) kept.thread.join();
    }

    // Records `done` as the flag of the newest dictation thread and returns the one before it,
    // whose typing the new thread lets end first (empty when there was none).
    std::shared_ptr<const std::atomic<bool>> queue_behind(std::shared_ptr<const std::atomic<bool>> done) {
        std::lock_guard lock(mutex_);
        return std::exchange(newest_, std::move(done));
    }

private:
    struct Kept {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Kept> kept_;
    std::shared_ptr<const std::atomic<bool>> newest_;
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

    // Last, so that these threads, which send to this worker, are joined before the rest goes.
    DictationThreads dictation_threads;
};

}  // namespace vl
