// The application handle: what every command, handler and worker reaches the rest through.
// One instance lives for the whole process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "core/settings.h"
#include "diarization/model_choice.h"
#include "platform/event_target.h"

namespace vl {

class HotkeyEventQueue;
class Library;
class Shell;
class Tray;
struct AppState;
struct WorkerServices;

// A worker that holds models in memory: how to ask it to unload (its outcome ignored), and its
// flag, set from the moment its thread exists until it has unloaded (a worker still starting,
// binding its runtime or loading a model, counts as up). Either may be empty when there is no
// such worker.
struct ModelWorker {
    std::function<void()> request_unload;
    std::function<bool()> is_up;
};

struct AiModelWorkers {
    ModelWorker llm;    // the language-model worker
    ModelWorker speak;  // spoken translation; its request_unload stops speaking first
    std::chrono::milliseconds poll_interval{50};
    std::chrono::milliseconds wait_limit{5000};
};

// The library sessions of live sessions (listening, dictation) that the pages have begun and not
// yet ended. The application's end waits for them, so that a session that the end stops is stored
// with its duration and word count, as one the user stopped is.
class OpenLiveRecords {
public:
    void begun(int64_t session) {
        std::lock_guard lock(mutex_);
        open_.insert(session);
    }
    void ended(int64_t session) {
        {
            std::lock_guard lock(mutex_);
            open_.erase(session);
        }
        changed_.notify_all();
    }
    // Waits until none is open or `deadline` has come; true when none is open.
    bool wait_until_none(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return open_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int64_t> open_;
};

// What the hotkey registrations left: the hotkey registered now (none while none is) and why
// the last one failed (empty once one has held).
struct HotkeyStatus {
    std::optional<std::string> in_force;
    std::string refusal;
};

struct App {
    // The desktop shell (windows, events, dialogs); null in tests that run without windows.
    Shell* shell = nullptr;
    // Where events go: the shell, or a recorder in tests.
    EventTarget* events = nullptr;
    // The process arguments after the program path.
    std::vector<std::string> args;

    // Registered by set-up; null before, which commands answer with "state not managed".
    std::atomic<AppState*> state{nullptr};
    std::unique_ptr<AppState> state_owner;
    std::thread worker_thread;  // the inference worker, joined when the handle goes
    // The session library, registered closed beside the state.
    std::unique_ptr<Library> library;
    std::atomic<bool> library_registered{false};
    std::thread library_sweep;  // the start-up retention sweep, joined when the handle goes

    std::unique_ptr<Tray> tray;  // main thread only
    bool with_tray = true;       // off in tests that run without a desktop

    // The application's end (end_application): asked for once; its thread stops the live session
    // and lets the pages finish storing it before the event loop ends. Joined when the handle goes.
    OpenLiveRecords open_live_records;
    std::atomic<bool> ending{false};
    std::thread ending_thread;

    // Chooses the speaker model for a session with labels on; none while unset.
    std::function<diar::SpeakerModelChoice()> resolve_speaker_model;
    // What the inference worker calls beyond the engines (dictation sinks, speaker labellers).
    std::unique_ptr<WorkerServices> worker_services;
    // Registers the global hotkey of the settings; none while unset.
    std::function<Result<>(const Settings&)> register_hotkey;
    // Where the hotkey's events are handled, off the main loop; made at the first registration.
    std::shared_ptr<HotkeyEventQueue> hotkey_events;
    std::mutex hotkey_status_mutex;
    HotkeyStatus hotkey_status;
    // The language-model and spoken-translation workers that deletions unload first; no workers
    // while unset.
    std::function<AiModelWorkers()> ai_model_workers;

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
};

}  // namespace vl
