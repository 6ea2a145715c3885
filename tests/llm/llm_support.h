// A private "llm" folder for one test (the runtime's libraries linked into "bin", the generated
// catalogue models linked in on request), the environment that points the look-ups at it, and
// an event recorder the worker thread writes to.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/llm.h"
#include "llm/llm_requests.h"
#include "platform/event_target.h"
#include "tests/engines/scoped_env.h"

namespace vl::test {

namespace fs = std::filesystem;

inline const fs::path runtime_lib_dir = fs::path(VELLORAN_DEPS_DIR) / "llama/lib";
inline const fs::path catalogue_models_dir = fs::path(MODELS_DIR) / "llm";
// The small translation model's file, answering without end: every translation reaches its limit.
// Its hundreds of tokens decode on one thread: ggml's threads wait for each other by spinning,
// which crawls while parallel tests share the machine.
inline const fs::path endless_models_dir = fs::path(MODELS_DIR) / "llm-endless";
inline constexpr const char* one_thread = "1";
inline constexpr const char* small_model = "Hy-MT2-1.8B-Q4_K_M.gguf";
inline constexpr const char* better_model = "Hy-MT2-7B-Q4_K_M.gguf";
inline constexpr const char* assistant_model = "gemma-4-E2B-it-Q4_K_M.gguf";

class LlmFolder {
public:
    LlmFolder() : root_(make_root()), local_("XDG_DATA_HOME", (root_ / "local").string()),
                  roaming_("XDG_CONFIG_HOME", (root_ / "roaming").string()) {
        fs::create_directories(llm());
    }
    ~LlmFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    LlmFolder(const LlmFolder&) = delete;
    LlmFolder& operator=(const LlmFolder&) = delete;

    fs::path root() const { return root_; }
    fs::path llm() const { return root_ / "local/com.olvenmark.stt/llm"; }
    fs::path bin() const { return llm() / "bin"; }

    // "bin" with a link to each of the runtime's libraries (copies would load a second time).
    void install_runtime() const {
        fs::create_directories(bin());
        for (const auto& entry : fs::directory_iterator(runtime_lib_dir))
            fs::create_symlink(entry.path(), bin() / entry.path().filename());
    }
    void install_model(const std::string& name, const fs::path& from = catalogue_models_dir) const {
        fs::create_symlink(from / name, llm() / name);
    }
    void write_settings(const std::string& json) const {
        fs::create_directories(root_ / "roaming/com.olvenmark.stt");
        std::ofstream(root_ / "roaming/com.olvenmark.stt/settings.json") << json;
    }

private:
    static fs::path make_root() {
        std::string pattern = (fs::temp_directory_path() / "velloran-llm-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
        return pattern;
    }

    fs::path root_;
    ScopedEnv local_, roaming_;
    // The look-ups' own variables stay unset unless a test sets them.
    ScopedEnv dir_{"LLM_DIR", std::nullopt}, model_{"LLM_MODEL", std::nullopt},
        translate_{"LLM_TRANSLATE_MODEL", std::nullopt}, better_{"LLM_TRANSLATE_BETTER_MODEL", std::nullopt},
        gpu_{"LLM_GPU", std::nullopt};
};

// Every event in order, as {name, payload}; waits for one from another thread.
class EventLog : public EventTarget {
public:
    Result<> emit(std::string_view event, std::string payload) override {
        if (auto ok = check_event_name(event); !ok) return ok;
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), nlohmann::json::parse(payload));
        changed_.notify_all();
        return {};
    }

    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Waits (at most 60 s) until `count` events named `name` have come; false on time-out.
    bool wait_for(const std::string& name, size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            size_t seen = 0;
            for (const auto& e : events_) seen += e.first == name;
            return seen >= count;
        });
    }

    // "llm:status" states in order, each followed by ":message" when it has one.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events())
            if (name == "llm:status")
                out.push_back(payload["state"].get<std::string>() +
                              (payload["message"].is_null() ? "" : ":" + payload["message"].get<std::string>()));
        return out;
    }

    // The result events' payloads, in order.
    std::vector<std::pair<std::string, nlohmann::json>> results() const {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& e : events())
            if (e.first != "llm:status") out.push_back(e);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Waits (at most 60 s) until no worker thread of `worker` runs any more.
inline bool wait_until_ended(const LlmWorker& worker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worker.threads_running->load() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Unloads the worker and waits until its thread has returned.
inline void end_worker(LlmWorker& worker, EventTarget& events) {
    EXPECT_TRUE(submit_llm_request(worker, events, {LlmRequest::Unload{}}));
    EXPECT_TRUE(wait_until_ended(worker));
}

}  // namespace vl::test
