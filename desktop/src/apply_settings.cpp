#include "apply_settings.h"

#include "hotkey.h"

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
    if (changes.gpu) effects.reload_engine(settings);
    return registered;
}

}  // namespace vl
