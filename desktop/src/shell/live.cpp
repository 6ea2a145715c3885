#include "shell/live.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "common/diag.h"
#include "common/thread.h"
#include "core/app.h"
#include "core/app_state.h"
#include "core/events.h"
#include "llm/llm.h"
#include "models/llm_files.h"
#include "platform/shell.h"
#include "shell/model_commands.h"
#include "shell/tray.h"
#include "shell/windows.h"
#include "speak/speak.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

std::atomic<uint64_t> next_session_id{1};

bool is_vibevoice_model(const std::string& model_path) {
    return std::filesystem::path(model_path).filename() == "vibevoice-manifest.json";
}

// Stops the session of id `session_id` (0: none stored) on a thread of its own: the caller may
// be the capture thread that the stop waits for.
void stop_session_off_thread(App& app, uint64_t session_id) {
    auto stopper = start_thread([&app, session_id] { (void)stop_crashed_session(app, session_id); });
    if (stopper) stopper->detach();
    else diagf("stt", "crashed session not stopped: {}", stopper.error());
}

// Runs the capture of one session on its own thread; the first message on `start_reply` says
// whether the device started. When the worker, still running, ends the session, the capture
// ends it in the application too.
Result<std::thread> start_capture_thread(App& app, std::shared_ptr<std::atomic<bool>> stop, AudioChunkSender audio,
                                         std::optional<std::string> device, uint32_t rate,
                                         std::shared_ptr<MicGate> gate, CaptureStartReply start_reply,
                                         ReceiverWatch<WorkerRequest> worker, uint64_t session_id) {
    // std::function needs a copyable body: the channel ends travel in a shared record.
    struct Ends {
        AudioChunkSender audio;
        CaptureStartReply start_reply;
    };
    auto ends = std::make_shared<Ends>(Ends{std::move(audio), std::move(start_reply)});
    return start_thread([&app, stop, ends, device = std::move(device), rate, gate = std::move(gate), worker,
                         session_id] {
        EventTarget& events = *app.events;
        CaptureRunner runner = [&](const std::function<Result<>(AudioChunk)>& send_chunk,
                                   const std::function<void()>& started) {
            CaptureCallbacks callbacks;
            callbacks.send_chunk = send_chunk;
            callbacks.emit_level = [&events](float peak) { (void)emit_stt_level(events, peak); };
            callbacks.started = started;
            return run_capture(device, callbacks, *stop, gate, rate);
        };
        CaptureEnd end = capture_thread_main(events, std::move(ends->audio), std::move(ends->start_reply), runner,
                                             [&worker] { return worker.receiver_alive(); });
        if (end == CaptureEnd::ended_by_worker) stop_session_off_thread(app, session_id);
    });
}

// Stops the stored session, or with `crashed` only the session of that id (0: one that had not
// been stored yet) or none at all: a newer session is left alone, side effects included.
bool stop_session(App& app, std::optional<uint64_t> crashed) {
    AppState* state = app.state.load();
    if (!state) return false;
    std::optional<LiveSession> session;
    {
        std::lock_guard lock(state->live_mutex);
        if (crashed && state->live && state->live->id != *crashed) return false;
        session.swap(state->live);
        state->live_session_id = 0;
    }
    {
        std::lock_guard lock(state->mute_mutex);
        if (state->mute_guard) restore_output(*state->mute_guard);
        state->mute_guard.reset();
    }
    stop_speaking(*state->speak_worker, *app.events);
    set_indicator_visible(app, false);
    set_tray_listening(app, false);
    (void)emit_event(*app.events, "session:stop", nlohmann::json::object());
    if (!session) return false;

    session->stop();

    std::optional<std::chrono::steady_clock::time_point> started;
    {
        std::lock_guard lock(state->session_start_mutex);
        started.swap(state->session_start_time);
    }
    if (started) {
        auto elapsed = std::chrono::steady_clock::now() - *started;
        double ms = std::max(0.0, std::chrono::duration<double, std::milli>(elapsed).count());
        state->telemetry.track_value("live_stop", ms);
    } else {
        state->telemetry.track_event("live_stop");
    }
    return true;
}

}  // namespace

DictationOptions dictation_options(const Settings& settings) {
    DictationOptions options;
    options.use_paste = settings.injection.value_or("type") == "paste";
    if (settings.dictateTranslated.value_or(false) && settings.translateLang && !settings.translateLang->empty() &&
        llm_availability().translate)
        options.target_lang = settings.translateLang;
    return options;
}

Result<> start_dictation(App& app) {
    AppState* state = app.state.load();
    if (!state) return fail("the application is still starting");
    return start_live_session(app, std::nullopt, std::nullopt, dictation_options(state->settings_copy()));
}

Result<> start_live_session(App& app, std::optional<std::string> device_arg, std::optional<std::string> lang_arg,
                            SessionMode mode) {
    AppState* state = app.state.load();
    if (!state) return fail("the application is still starting");
    const bool dictation = std::holds_alternative<DictationOptions>(mode);

    // No engine loaded (its library was missing, its model broken): it is loaded again first, from
    // the paths found now, as the user may have put the file back; a failure is the answer.
    if (state->status->load_failure()) {
        auto [reply, answer] = make_channel<Result<>>();
        if (!reload_engine(*state, state->settings_copy(), std::move(reply)))
            return fail("inference worker is not running");
        if (auto loaded = wait_for_engine_load(std::move(answer)); !loaded) return loaded;
    }

    // Held to the end of the start, so that a stop waiting for it finds the session whole
    // (muted, indicator shown, tray listening) and undoes all of it.
    std::unique_lock live_lock(state->live_mutex);
    if (state->released) return fail("the application is closing");
    if (state->live) return fail("already listening");
    const Settings settings = state->settings_copy();
    const bool vibevoice = is_vibevoice_model(state->engine_paths_copy().model);
    const StatusPayload status = state->status->get();
    // An engine that failed to load (a missing library, a broken model) is named: waiting would
    // not help.
    if (status.state == "error" && status.message) return fail(*status.message);
    if (status.state != "ready") return fail(std::string(worker_busy_text));
    if (!state->live_allowed->load()) return fail(std::string(too_slow_text));
    const uint64_t session_id = next_session_id.fetch_add(1);
    state->live_session_id = session_id;
    auto failed = [&](std::string text) -> Result<> {
        state->live_session_id = 0;
        return fail(std::move(text));
    };

    SpeakerModelChoice speaker_model;
    if (!dictation && !vibevoice && settings.speakerLabels.value_or(false) && app.resolve_speaker_model)
        speaker_model = app.resolve_speaker_model();

    // The language model loads while the user speaks.
    if (dictation && std::get<DictationOptions>(mode).target_lang)
        if (auto warm = submit_llm_request(*state->llm, *app.events, {LlmRequest::WarmUp{}}); !warm)
            diagf("dictate", "translation not warmed: {}", warm.error());

    std::optional<std::vector<std::string>> custom_words;
    if (settings.customWords) custom_words = clean_custom_words(*settings.customWords);

    std::optional<std::string> device = device_arg ? device_arg : settings.device;
    std::optional<std::string> language = lang_arg ? lang_arg : settings.lang;
    const bool system_audio = device && device->starts_with("sys:");

    // Spoken translation reads the translations aloud in captions sessions; its playback holds
    // the microphone gate when the speech, on the output that plays it, can reach this capture.
    const bool speak = !dictation && settings.speakTranslation == true && settings.translateLang &&
                       spoken_translation_language(*settings.translateLang);
    set_gated_capture(*state->speak_playback, speak ? std::optional(GatedCapture{device}) : std::nullopt);
    const bool speak_gate = state->speak_playback->gate_on.load();
    std::shared_ptr<MicGate> gate = dictation ? nullptr : state->mic_gate;

    {
        std::lock_guard lock(state->session_device_mutex);
        state->session_device = device;
    }

    AudioChannel channel = make_audio_channel(vibevoice);
    StartSession request;
    request.audio = std::move(channel.receiver);
    request.language = language;
    request.custom_words = custom_words;
    if (dictation) request.dictation = std::get<DictationOptions>(mode);
    request.speaker_model = speaker_model;
    request.session_id = session_id;
    if (!state->worker.send(WorkerRequest(std::move(request)))) return failed("inference worker is not running");

    auto stop_signal = std::make_shared<std::atomic<bool>>(false);
    auto [reply_sender, reply_receiver] = make_channel<Result<>>();
    // A refused thread drops the audio channel's sending end, which ends the worker's session.
    auto capture = start_capture_thread(app, stop_signal, std::move(channel.sender), device,
                                        vibevoice ? 24000 : 16000, gate, std::move(reply_sender),
                                        state->worker.watch(), session_id);
    if (!capture) return failed(capture.error());

    auto handshake = reply_receiver.recv_for(5s);
    if (!handshake) {
        // The device neither started nor failed in time: stop the capture so that it cannot
        // start feeding the worker later, and let it finish on its own.
        stop_signal->store(true);
        capture->detach();
        return failed("audio device did not start within 5s");
    }
    if (!*handshake) {
        capture->join();
        return failed(handshake->error());
    }

    state->live = LiveSession{stop_signal, std::move(*capture), session_id};

    if (speak) {
        SpeakRequest prepare{SpeakRequest::Prepare{*settings.translateLang, speak_options(settings)}};
        auto prepared = send_speak_request(*state->speak_worker, *app.events, std::move(prepare));
        if (prepared) diagf("speak", "prepared (microphone gate {})", speak_gate ? "on" : "off");
        else diagf("speak", "not prepared: {}", prepared.error());
    }

    nlohmann::json payload = {{"device", device ? nlohmann::json(*device) : nlohmann::json(nullptr)},
                              {"kind", dictation ? "dictation" : "listen"},
                              {"sessionId", session_id}};
    (void)emit_event(*app.events, "session:start", payload);
    set_tray_listening(app, true);
    state->telemetry.track_event("live_start");
    {
        std::lock_guard lock(state->session_start_mutex);
        state->session_start_time = std::chrono::steady_clock::now();
    }
    if (settings.muteWhileListening.value_or(false) && !system_audio) {
        std::optional<MutedOutput> previous = mute_default_output();
        std::lock_guard lock(state->mute_mutex);
        state->mute_guard = previous ? std::make_unique<MutedOutput>(std::move(*previous)) : nullptr;
    }
    if (dictation && settings.dictationIndicator.value_or(true)) set_indicator_visible(app, true);
    return {};
}

bool stop_live_session(App& app) { return stop_session(app, std::nullopt); }

uint64_t crashed_session_id(App& app) {
    AppState* state = app.state.load();
    return state ? state->live_session_id.load() : 0;
}

bool stop_crashed_session(App& app, uint64_t session_id) { return stop_session(app, session_id); }

void listen_for_session_crashes(App& app) {
    if (!app.shell) return;
    // The stop runs off the emitting thread: the capture thread itself may emit the event, and
    // the stop waits for that thread. Which session crashed is read here, at the event, so that
    // a stop that runs late leaves a session started meanwhile alone.
    app.shell->listen("stt:session-crashed",
                      [&app](const std::string&) { stop_session_off_thread(app, crashed_session_id(app)); });
}

}  // namespace vl
