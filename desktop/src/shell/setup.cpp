#include "shell/setup.h"

#include <algorithm>
#include <thread>

#include "audio/audio.h"
#include "common/diag.h"
#include "common/paths.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/events.h"
#include "input/dictation.h"
#include "library/library.h"
#include "library/storage.h"
#include "llm/llm_requests.h"
#include "models/engine_files.h"
#include "platform/shell.h"
#include "shell/live.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "speak/playback.h"
#include "speak/speak.h"
#include "stt/stt.h"
#include "telemetry/usage_setup.h"

namespace vl {

App::App() : library(std::make_unique<Library>()), worker_services(std::make_unique<WorkerServices>()) {}
// The process ends without unwinding; this runs in tests, where the worker must end first.
App::~App() {
    if (ending_thread.joinable()) ending_thread.join();
    hotkey_events.reset();  // a hotkey's start or stop in progress ends first
    if (library_sweep.joinable()) library_sweep.join();
    state.store(nullptr);
    if (state_owner) state_owner->worker.reset();
    if (worker_thread.joinable()) worker_thread.join();
    if (state_owner) shutdown_telemetry(state_owner->telemetry);
}

AppState::AppState()
    : status(std::make_shared<WorkerStatus>()),
      live_allowed(std::make_shared<std::atomic<bool>>(false)),
      mic_gate(std::make_shared<MicGate>()),
      speak_playback(std::make_shared<SpeakPlayback>(mic_gate)),
      speak_worker(std::make_unique<SpeakWorker>(speak_playback)),
      llm(std::make_unique<LlmWorker>()) {}

AppState::~AppState() { release(); }

void AppState::release() {
    std::optional<LiveSession> session;
    {
        std::lock_guard lock(live_mutex);
        if (released) return;
        released = true;
        session.swap(live);
        live_session_id = 0;
    }
    // A session still running (the app quit in the middle of it): its capture is stopped and
    // waited for, as a joinable thread left to its destructor would end the process.
    if (session) session->stop();
    // An output that a session muted is put back as it was.
    std::lock_guard lock(mute_mutex);
    if (mute_guard) restore_output(*mute_guard);
    mute_guard.reset();
}

void remove_obsolete_files(const std::filesystem::path& llm_folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(llm_folder, ec)) return;
    std::filesystem::remove(llm_folder / "translategemma-4b-it-Q4_K_M.gguf", ec);
    for (const char* code : {"en", "fr", "de", "es", "pt", "it"}) {
        auto folder = llm_folder / "tts" / code;
        if (std::filesystem::is_regular_file(folder / "model.safetensors", ec)) std::filesystem::remove_all(folder, ec);
    }
}

Result<> setup_app(App& app) {
    if (auto local = local_data_dir()) remove_obsolete_files(*local / "llm");

    Settings settings = read_settings_file();
    EnginePaths paths = resolve_engine_paths(settings.gpu.value_or(true), settings.modelPath);
    std::optional<std::string> fallback_library;
    if (auto bundled = resource_path()) fallback_library = bundled->string();

    auto state = std::make_unique<AppState>();
    auto [worker_sender, worker_receiver] = make_channel<WorkerRequest>();
    state->worker = std::move(worker_sender);
    auto receiver = std::make_shared<Receiver<WorkerRequest>>(std::move(worker_receiver));
    WorkerServices services = *app.worker_services;
    if (!services.start_dictation)
        services.start_dictation = [llm = state->llm.get()](EventTarget& events, const DictationOptions& options) {
            return start_dictation_sink(events, options, {llm, {}, {}});
        };
    auto worker = start_thread([&events = *app.events, paths, fallback_library, receiver, status = state->status,
                                live_allowed = state->live_allowed, services] {
        inference_worker_loop(events, paths.dll, paths.model, fallback_library, std::move(*receiver), status,
                              live_allowed, services);
    });
    if (worker) {
        app.worker_thread = std::move(*worker);
    } else {
        // No worker: its requests are refused ("inference worker is not running") and the
        // status says why.
        diagf("stt", "{}", worker.error());
        state->worker.reset();
        set_worker_status(*app.events, *state->status, "error", worker.error());
    }

    listen_for_session_crashes(app);

    std::string version = app.shell ? app.shell->context().version : std::string("0.14.1");
    state->telemetry = setup_usage_reports(settings.analytics.value_or(true), version);

    state->settings = settings;
    state->engine_paths = paths;
    state->last_hotkey_press = std::chrono::steady_clock::now() - std::chrono::seconds(60);
    // Registered before the state is made known, so that the pages, whose commands wait for the
    // state, find the outcome when they ask. A press before then finds no state and is ignored.
    if (app.register_hotkey) {
        if (auto registered = app.register_hotkey(settings); !registered) diagf("hotkey", "{}", registered.error());
    }
    app.state_owner = std::move(state);
    app.state.store(app.state_owner.get());
    app.library_registered.store(true);

    const bool hidden = std::find(app.args.begin(), app.args.end(), "--hidden") != app.args.end();
    if (!hidden) show_main_window(app);
    if (settings.subtitles.value_or(false)) {
        if (auto shown = set_overlay_visible(app, true); !shown) diagf("overlay", "{}", shown.error());
    }
    // The retention sweep reads every line once: it runs once the windows are up, on a thread of
    // its own, holding the library's lock like any library operation.
    auto sweep = start_thread("library-sweep", [&library = *app.library, days = settings.autoDeleteDays] {
        prune_old_sessions(library, days);
    });
    if (sweep) app.library_sweep = std::move(*sweep);
    else diagf("library", "old sessions not swept: {}", sweep.error());
    if (app.shell && app.with_tray) {
        if (auto tray = create_tray(app); !tray) return tray;
    }
    if (hidden) show_hidden_start(app);
    return {};
}

}  // namespace vl
