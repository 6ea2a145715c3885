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

#include "audio.h"
#include "channel.h"
#include "engines.h"
#include "llm_requests.h"
#include "playback.h"
#include "settings.h"
#include "speak.h"
#include "stt.h"
#include "telemetry.h"

namespace vl {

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

// The output a session muted, with its state from before; nothing = unknown (nothing recorded,
// or the switch failed).
using OutputMuteGuard = std::optional<MutedOutput>;

struct AppState {
    Sender<WorkerRequest> worker;
    std::shared_ptr<WorkerStatus> status = std::make_shared<WorkerStatus>();
    std::shared_ptr<LiveAllowedFlag> live_allowed = std::make_shared<LiveAllowedFlag>(false);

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
    std::shared_ptr<MicGate> mic_gate = std::make_shared<MicGate>();
    std::shared_ptr<SpeakPlayback> speak_playback = std::make_shared<SpeakPlayback>(mic_gate);
    // Spoken translation: the speak worker's slot around that playback.
    SpeakWorker speak_worker{speak_playback};

    std::mutex mute_mutex;
    OutputMuteGuard mute_guard;

    Telemetry telemetry;

    std::mutex session_device_mutex;
    std::optional<std::string> session_device;

    // The language-model worker, started on the first request.
    LlmWorker llm;

    // Puts an output that a session muted back to unmuted.
    ~AppState();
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
