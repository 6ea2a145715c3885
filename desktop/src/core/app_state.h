// The shared state of the back end. Every part has its own lock (or is atomic); a holder copies
// what it needs and lets go, so no lock is held across a long operation unless noted.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/channel.h"
#include "core/settings.h"
#include "telemetry/telemetry.h"

namespace vl {

// The handles of the subsystems, each defined by its own folder; the shared state is made by
// set-up (AppState's constructor), which sees them all.
struct LlmWorker;
struct SpeakPlayback;
struct SpeakWorker;
class WorkerStatus;
struct MicGate;
struct MutedOutput;
struct WorkerRequest;

// The chosen speech-engine library and speech model, as display texts.
struct EnginePaths {
    std::string dll;
    std::string model;
};

// The running live session: its id, its capture thread and the flag that stops it.
struct LiveSession {
    std::shared_ptr<std::atomic<bool>> stop_signal;
    std::thread capture_thread;
    uint64_t id = 0;

    // Raises the stop flag and waits for the capture thread to end.
    void stop() {
        stop_signal->store(true);
        if (capture_thread.joinable()) capture_thread.join();
    }
};

struct AppState {
    Sender<WorkerRequest> worker;
    std::shared_ptr<WorkerStatus> status;
    // Whether the loaded engine may caption live; written by the worker after every load.
    std::shared_ptr<std::atomic<bool>> live_allowed;

    // Held for the whole start of a session, up to the 5 s capture start.
    std::mutex live_mutex;
    std::optional<LiveSession> live;
    // The id of the session being started or running, 0 for none; read without the lock by
    // the crash listener, which runs on the thread that reports the crash.
    std::atomic<uint64_t> live_session_id{0};
    // Set once the state is released at exit: no session starts any more.
    bool released = false;

    std::mutex engine_paths_mutex;
    EnginePaths engine_paths;

    std::mutex settings_mutex;
    Settings settings;

    std::mutex hotkey_mutex;
    std::chrono::steady_clock::time_point last_hotkey_press;

    // The cancel flag of the running model download, when one runs.
    std::mutex download_mutex;
    std::shared_ptr<std::atomic<bool>> download;

    std::mutex session_start_mutex;
    std::optional<std::chrono::steady_clock::time_point> session_start_time;

    // The microphone gate that speech playback raises and the capture obeys, and the speech
    // playback around it (its `gate_on`: whether the running session uses the gate).
    std::shared_ptr<MicGate> mic_gate;
    std::shared_ptr<SpeakPlayback> speak_playback;
    // Spoken translation: the speak worker's slot around that playback.
    std::unique_ptr<SpeakWorker> speak_worker;

    // The output a session muted, with its state from before; none = unknown (nothing
    // recorded, or the switch failed).
    std::mutex mute_mutex;
    std::unique_ptr<MutedOutput> mute_guard;

    Telemetry telemetry;

    std::mutex session_device_mutex;
    std::optional<std::string> session_device;

    // The language-model worker, started on the first request.
    std::unique_ptr<LlmWorker> llm;

    AppState();
    // Puts an output that a session muted back to unmuted.
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    // What the release does (the running session stopped, the muted output put back), for an
    // exit that keeps the memory for threads that may still hold it. Runs once.
    void release();

    Settings settings_copy() {
        std::lock_guard lock(settings_mutex);
        return settings;
    }
    EnginePaths engine_paths_copy() {
        std::lock_guard lock(engine_paths_mutex);
        return engine_paths;
    }
};

}  // namespace vl
