/*
 * Carries a settings save through to the running application. The steps run against an interface
 * of effects, so their order stays separate from the locks, workers and files that the
 * application's implementation touches. The record is written to disk first, then swapped into
 * memory, and the record that the swap returns is compared with the new one to decide which
 * effects follow. Everything after the swap depends on that comparison.
 */
#include "shell/apply_settings.h"

#include <mutex>
#include <utility>

#include "core/app.h"
#include "core/app_state.h"
#include "llm/llm.h"
#include "shell/hotkey.h"
#include "shell/model_commands.h"
#include "speak/speak.h"
#include "stt/engines.h"
#include "stt/stt.h"
#include "telemetry/usage_setup.h"

namespace vl {

SettingsChanges compare_settings(const Settings& old, const Settings& now) {
    SettingsChanges changes;
    changes.hotkey = hotkey_or_default(old) != hotkey_or_default(now);
    // Absent counts as on, so absent to true is no change, while absent to false is one.
    changes.gpu = old.gpu.value_or(true) != now.gpu.value_or(true);
    // Only switching on counts: going from one language to another leaves this false but still
    // sets speak_touched below.
    changes.translation_on = !old.translateLang && now.translateLang;
    changes.speak_on = old.speakTranslation != true && now.speakTranslation == true;
    changes.speaker_labels_on = old.speakerLabels != true && now.speakerLabels == true;
    const SpeakOptions old_speak = speak_options(old), now_speak = speak_options(now);
    // The two settings are compared as stored, so speakTranslation going from absent to false
    // counts as touched although neither value speaks.
    changes.speak_touched = old_speak.volume != now_speak.volume || old_speak.voice != now_speak.voice ||
                            old_speak.device != now_speak.device || old.speakTranslation != now.speakTranslation ||
                            old.translateLang != now.translateLang;
    return changes;
}

Result<> apply_settings(SettingsEffects& effects, const Settings& settings) {
    // Usage reports follow the switch on every save, before anything is written.
    effects.set_analytics(settings.analytics.value_or(true));
    // A failed write returns here, with the in-memory copy, the hotkey and the engine still as
    // they were.
    if (auto written = effects.write_file(settings); !written) return written;
    SettingsChanges changes = compare_settings(effects.replace_in_memory(settings), settings);
    if (changes.translation_on) effects.track_event("translation_on");
    if (changes.speak_on) effects.track_event("speak_on");
    // A running live session follows the spoken-translation settings at once.
    if (changes.speak_touched) {
        // This tests the outer optional only: a running session whose device is absent still
        // enters, with an empty inner value.
        if (auto capture_device = effects.live_capture_device()) {
            if (settings.speakTranslation == true && settings.translateLang &&
                spoken_translation_language(*settings.translateLang))
                effects.prepare_speaking(*capture_device, settings);
            else
                effects.stop_speaking();
        }
    }
    if (changes.speaker_labels_on) effects.track_event("diarization_on");
    // A hotkey that cannot be registered is the answer, but the engine still follows the GPU
    // choice saved with it: the settings are stored either way.
    Result<> registered;
    // With an unchanged hotkey nothing is registered and the answer stays success.
    if (changes.hotkey) registered = effects.register_hotkey(settings);
    if (changes.gpu) {
        effects.reload_engine(settings);
        effects.unload_language_model();
    }
    return registered;
}

namespace {

// A save in the running application.
class AppSettingsEffects : public SettingsEffects {
public:
    AppSettingsEffects(App& app, AppState& state) : app_(app), state_(state) {}

    void set_analytics(bool analytics) override { apply_analytics_setting(state_.telemetry, analytics); }
    Result<> write_file(const Settings& settings) override { return write_settings_file(settings); }
    Settings replace_in_memory(const Settings& settings) override {
        std::lock_guard lock(state_.settings_mutex);
        // Swapping under one lock returns exactly the record replaced, so of two saves at once,
        // each is compared with the one stored just before it.
        return std::exchange(state_.settings, settings);
    }
    void track_event(std::string_view name) override { state_.telemetry.track_event(name); }
    Result<> register_hotkey(const Settings& settings) override {
        if (!app_.register_hotkey) return {};
        return app_.register_hotkey(settings);
    }
    void reload_engine(const Settings& settings) override {
        // Not awaited; a worker that has ended is not reported.
        (void)vl::reload_engine(state_, settings);
    }
    void unload_language_model() override {
        (void)submit_llm_request(*state_.llm, *app_.events, {LlmRequest::Unload{}});
    }
    std::optional<std::optional<std::string>> live_capture_device() override {
        {
            // A session start holds this lock throughout, so a save may wait here for it. The
            // block lets go before the device lock is taken, so the two are never held together.
            std::lock_guard lock(state_.live_mutex);
            if (!state_.live) return std::nullopt;
        }
        std::lock_guard lock(state_.session_device_mutex);
        return state_.session_device;
    }
    void prepare_speaking(const std::optional<std::string>& capture_device, const Settings& settings) override {
        set_gated_capture(*state_.speak_playback, GatedCapture{capture_device});
        // Needs translateLang to be present; apply_settings checks that before it calls this.
        SpeakRequest prepare{SpeakRequest::Prepare{*settings.translateLang, speak_options(settings)}};
        (void)send_speak_request(*state_.speak_worker, *app_.events, std::move(prepare));
    }
    void stop_speaking() override {
        set_gated_capture(*state_.speak_playback, std::nullopt);
        // The qualifier is needed: the plain name would find this member, which takes no
        // arguments.
        vl::stop_speaking(*state_.speak_worker, *app_.events);
    }

private:
    App& app_;
    AppState& state_;
};

}  // namespace

Result<> set_settings(App& app, const Settings& settings) {
    AppState* state = app.state.load();
    // The state is null until set-up registers it, so an early save is refused before anything is
    // written.
    if (!state) return fail("the application is still starting");
    AppSettingsEffects effects(app, *state);
    return apply_settings(effects, settings);
}

}  // namespace vl
