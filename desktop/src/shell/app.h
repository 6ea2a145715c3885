// The application handle: what every command, handler and worker reaches the rest through.
// One instance lives for the whole process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_target.h"
#include "library.h"
#include "maintenance.h"
#include "settings.h"
#include "stt.h"

namespace vl {

class HotkeyEventQueue;
class Shell;
class Tray;
struct AppState;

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
    Library library;
    std::atomic<bool> library_registered{false};
    std::thread library_sweep;  // the start-up retention sweep, joined when the handle goes

    std::unique_ptr<Tray> tray;  // main thread only
    bool with_tray = true;       // off in tests that run without a desktop

    // Chooses the speaker model for a session with labels on; none while unset.
    std::function<SpeakerModelChoice()> resolve_speaker_model;
    // What the inference worker calls beyond the engines (dictation sinks, speaker labellers).
    WorkerServices worker_services;
    // Registers the global hotkey of the settings; none while unset.
    std::function<Result<>(const Settings&)> register_hotkey;
    // Where the hotkey's events are handled, off the main loop; made at the first registration.
    std::shared_ptr<HotkeyEventQueue> hotkey_events;
    // The language-model and spoken-translation workers that deletions unload first; no workers
    // while unset.
    std::function<AiModelWorkers()> ai_model_workers;

    App();
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;
};

}  // namespace vl
