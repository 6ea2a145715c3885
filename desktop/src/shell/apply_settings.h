// Applying a saved settings record: the file, the in-memory copy, and what the running
// application must follow at once (usage reports, usage events, the hotkey, the engine).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "core/settings.h"

namespace vl {

struct App;

// What changed between the in-memory copy and the new record.
struct SettingsChanges {
    bool hotkey = false;             // the effective hotkey texts differ
    bool gpu = false;                // the effective GPU choice (absent = on) differs
    bool translation_on = false;     // translateLang absent before, present now
    bool speak_on = false;           // speakTranslation not true before, true now
    bool speaker_labels_on = false;  // speakerLabels not true before, true now
    // The options of spoken output, speakTranslation or translateLang differ as stored.
    bool speak_touched = false;
};
SettingsChanges compare_settings(const Settings& old, const Settings& now);

// The operations a save performs, in the application or recorded in tests.
class SettingsEffects {
public:
    virtual ~SettingsEffects() = default;
    // Usage reports on or off (`analytics` not false, and not switched off for the machine).
    virtual void set_analytics(bool analytics) = 0;
    virtual Result<> write_file(const Settings& settings) = 0;
    // Replaces the in-memory copy under its lock; the copy it replaced.
    virtual Settings replace_in_memory(const Settings& settings) = 0;
    virtual void track_event(std::string_view name) = 0;
    // Registers hotkey_or_default of the record.
    virtual Result<> register_hotkey(const Settings& settings) = 0;
    // New engine paths for the record, stored and sent to the inference worker; not awaited.
    virtual void reload_engine(const Settings& settings) = 0;
    // Ends a running language-model worker, so that the next one places its layers by the new
    // GPU choice; nothing when none runs.
    virtual void unload_language_model() = 0;

    // Spoken translation of the running live session: the session's capture device, or none
    // when no session runs.
    virtual std::optional<std::optional<std::string>> live_capture_device() = 0;
    // Sets the microphone gate switch for the capture device and the record's speakDevice, then
    // sends Prepare for the record's translateLang and options; a refusal is dropped.
    virtual void prepare_speaking(const std::optional<std::string>& capture_device, const Settings& settings) = 0;
    // Clears the gate switch and the gate, and stops speaking.
    virtual void stop_speaking() = 0;
};

// The steps of a save in their order. A write failure stops before anything else changes; a
// hotkey that cannot be registered is the answer, after the engine has followed a changed GPU
// choice of the same save.
Result<> apply_settings(SettingsEffects& effects, const Settings& settings);

// The `set_settings` command after its argument was read: apply_settings on the application's
// state, file, usage reports, hotkey and inference worker.
Result<> set_settings(App& app, const Settings& settings);

}  // namespace vl
