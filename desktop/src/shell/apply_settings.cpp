#include "apply_settings.h"

#include <mutex>
#include <utility>

#include "app.h"
#include "app_state.h"
#include "engines.h"
#include "hotkey.h"
#include "llm.h"
#include "usage_setup.h"

namespace vl {

SettingsChanges compare_settings(const Settings& old, const Settings& now) {
    SettingsChanges changes;
    changes.hotkey = hotkey_or_default(old) != hotkey_or_default(now);
    changes.gpu = old.gpu.value_or(true) != now.gpu.value_or(true);
    changes.translation_on = !old.translateLang && now.translateLang;
    changes.speak_on = old.speakTranslation != true && now.speakTranslation == true;
    changes.speaker_labels_on = old.speakerLabels != true && now.speakerLabels == true;
    return changes;
}

Result<> apply_settings(SettingsEffects& effects, const Settings& settings) {
    // Usage reports follow the switch on every save, before anything is written.
    effects.set_analytics(settings.analytics.value_or(true));
    if (auto written = effects.write_file(settings); !written) return written;
    SettingsChanges changes = compare_settings(effects.replace_in_memory(settings), settings);
    if (changes.translation_on) effects.track_event("translation_on");
    if (changes.speak_on) effects.track_event("speak_on");
    if (changes.speaker_labels_on) effects.track_event("diarization_on");
    // A hotkey that cannot be registered is the answer, but the engine still follows the GPU
    // choice saved with it: the settings are stored either way.
    Result<> registered;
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
        return std::exchange(state_.settings, settings);
    }
    void track_event(std::string_view name) override { state_.telemetry.track_event(name); }
    Result<> register_hotkey(const Settings& settings) override {
        if (!app_.register_hotkey) return {};
        return app_.register_hotkey(settings);
    }
    void reload_engine(const Settings& settings) override {
        EnginePaths paths = resolve_engine_paths(settings.gpu.value_or(true), settings.modelPath);
        {
            std::lock_guard lock(state_.engine_paths_mutex);
            state_.engine_paths = paths;
        }
        // Not awaited; a worker that has ended is not reported.
        (void)state_.worker.send(WorkerRequest(ReloadEngine{paths.dll, paths.model}));
    }
    void unload_language_model() override {
        (void)submit_llm_request(state_.llm, *app_.events, {LlmRequest::Unload{}});
    }

private:
    App& app_;
    AppState& state_;
};

}  // namespace

Result<> set_settings(App& app, const Settings& settings) {
    AppState* state = app.state.load();
    if (!state) return fail("the application is still starting");
    AppSettingsEffects effects(app, *state);
    return apply_settings(effects, settings);
}

}  // namespace vl
