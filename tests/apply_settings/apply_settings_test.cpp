// The steps of a settings save, in order, as a recording of the operations they perform.
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "shell/apply_settings.h"
#include "shell/hotkey.h"
#include "speak/speak.h"

namespace vl {
namespace {

// Stands in for the effects of a settings save and writes each call down as a line of text, so
// that the tests can compare the exact order in which apply_settings works. A test seeds memory
// with the old settings, optionally sets an error or a running session, calls apply_settings with
// the next settings and compares steps. Where an error is set, the step is recorded first and then
// fails, so the attempt is visible too. The tables list only what follows the first three steps,
// which are the same for every successful save.
struct Recorder : SettingsEffects {
    Settings memory;
    std::vector<std::string> steps;
    std::optional<std::string> write_error;
    std::optional<std::string> hotkey_error;

    void set_analytics(bool on) override { steps.push_back(on ? "analytics on" : "analytics off"); }
    Result<> write_file(const Settings&) override {
        steps.push_back("write");
        if (write_error) return fail(*write_error);
        return {};
    }
    Settings replace_in_memory(const Settings& settings) override {
        steps.push_back("memory");
        // std::exchange stores the new settings and hands back the old ones, which are the only
        // source of the earlier state that a change can be measured against.
        return std::exchange(memory, settings);
    }
    void track_event(std::string_view name) override { steps.push_back("event " + std::string(name)); }
    Result<> register_hotkey(const Settings& s) override {
        // Records the text after hotkey_or_default, so an absent or blank hotkey would appear as
        // the default combination and not as an empty string.
        steps.push_back("hotkey " + hotkey_or_default(s));
        if (hotkey_error) return fail(*hotkey_error);
        return {};
    }
    void reload_engine(const Settings& s) override {
        // An absent gpu setting counts as on. That is why the table below expects no reload from
        // absent to true, but one from absent to false.
        steps.push_back(std::string("reload gpu=") + (s.gpu.value_or(true) ? "on" : "off"));
    }
    void unload_language_model() override { steps.push_back("unload llm"); }
    // The running live session's capture device; none: no session.
    std::optional<std::optional<std::string>> session;
    std::optional<std::optional<std::string>> live_capture_device() override { return session; }
    void prepare_speaking(const std::optional<std::string>& device, const Settings& s) override {
        // The recorded values are those after speak_options, so a volume of 1.7 shows as 1 and an
        // empty voice as a dash.
        const SpeakOptions options = speak_options(s);
        // value() throws when no language is set, so a call to prepare without a translation
        // language fails the test instead of being recorded.
        steps.push_back(fmt::format("speak prepare {} capture={} voice={} output={} volume={}", s.translateLang.value(),
                                    device.value_or("-"), options.voice.value_or("-"), options.device.value_or("-"),
                                    options.volume));
    }
    void stop_speaking() override { steps.push_back("speak stop"); }
};

using Steps = std::vector<std::string>;

TEST(ApplySettings, StepsInOrder) {
    Recorder r;
    Settings next;
    next.analytics = false;
    next.translateLang = "";  // the empty text counts as turned on
    next.speakTranslation = true;
    next.speakerLabels = true;
    next.hotkey = "Alt+F9";
    next.gpu = false;
    ASSERT_TRUE(apply_settings(r, next).has_value());
    EXPECT_EQ(r.steps, (Steps{"analytics off", "write", "memory", "event translation_on", "event speak_on",
                              "event diarization_on", "hotkey Alt+F9", "reload gpu=off", "unload llm"}));

    // The same record again: written and the switch sent, nothing else.
    r.steps.clear();
    // The first save left next in r.memory, so old and new are now equal and no change step may
    // follow.
    ASSERT_TRUE(apply_settings(r, next).has_value());
    EXPECT_EQ(r.steps, (Steps{"analytics off", "write", "memory"}));
}

TEST(ApplySettings, WhatCountsAsAChange) {
    struct Case {
        const char* name;
        Settings old, next;
        Steps expected_after_memory;
    };
    // Builds settings from the defaults plus one edit, so a row shows just the field that matters.
    auto with = [](auto set) {
        Settings s;
        set(s);
        return s;
    };
    // An empty last field means that the save causes no step beyond the common three. For the
    // hotkey with a leading blank, the step is "hotkey " plus " Ctrl+Shift+Space", hence the two
    // spaces: the text is not trimmed, and it differs from the default although the keys are the
    // same.
    std::vector<Case> cases = {
        {"gpu absent to true", {}, with([](Settings& s) { s.gpu = true; }), {}},
        {"gpu absent to false", {}, with([](Settings& s) { s.gpu = false; }), {"reload gpu=off", "unload llm"}},
        {"gpu true to false", with([](Settings& s) { s.gpu = true; }), with([](Settings& s) { s.gpu = false; }),
         {"reload gpu=off", "unload llm"}},
        {"only modelPath", {}, with([](Settings& s) { s.modelPath = "/m/other.gguf"; }), {}},
        {"blank hotkey is the default", {}, with([](Settings& s) { s.hotkey = "  "; }), {}},
        {"hotkey with blanks", {}, with([](Settings& s) { s.hotkey = " Ctrl+Shift+Space"; }),
         {"hotkey  Ctrl+Shift+Space"}},
        {"translateLang already set", with([](Settings& s) { s.translateLang = "de"; }),
         with([](Settings& s) { s.translateLang = "fr"; }), {}},
        {"speakTranslation false to true", with([](Settings& s) { s.speakTranslation = false; }),
         with([](Settings& s) { s.speakTranslation = true; }), {"event speak_on"}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.memory = c.old;
        ASSERT_TRUE(apply_settings(r, c.next).has_value()) << c.name;
        // No row sets analytics, and the absent setting counts as on.
        Steps expected = {"analytics on", "write", "memory"};
        expected.insert(expected.end(), c.expected_after_memory.begin(), c.expected_after_memory.end());
        EXPECT_EQ(r.steps, expected) << c.name;
    }
}

TEST(ApplySettings, FailuresAndWhatStillHappens) {
    // A write failure: only the usage-report switch has happened.
    Recorder r;
    r.write_error = "No space left on device (os error 28)";
    Settings next;
    next.analytics = false;
    next.gpu = false;
    auto answer = apply_settings(r, next);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No space left on device (os error 28)");
    // Without "memory" in the list, the settings in use are still the old ones after a failed
    // write.
    EXPECT_EQ(r.steps, (Steps{"analytics off", "write"}));

    // A hotkey that cannot be registered is the answer; the settings are stored and the GPU
    // change of the same save still reloads the engine.
    Recorder h;
    h.hotkey_error = "invalid hotkey \"Ctrl+Nope\": unknown key name \"Nope\"";
    // next still carries analytics off and gpu off from the first half, which is where the other
    // expected steps of this save come from.
    next.hotkey = "Ctrl+Nope";
    answer = apply_settings(h, next);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), *h.hotkey_error);
    EXPECT_EQ(h.steps, (Steps{"analytics off", "write", "memory", "hotkey Ctrl+Nope", "reload gpu=off", "unload llm"}));
    EXPECT_EQ(h.memory.hotkey, "Ctrl+Nope");
}

TEST(ApplySettings, ARunningSessionFollowsSpokenTranslation) {
    // Unlike the helper of the same name above, this one starts with spoken translation into "de"
    // turned on, so a row edits a speaking configuration.
    auto with = [](auto set) {
        Settings s;
        s.speakTranslation = true;
        s.translateLang = "de";
        set(s);
        return s;
    };
    const Settings speaking = with([](Settings&) {});
    struct Case {
        const char* name;
        Settings old, next;
        bool live;                                  // a live session runs
        std::optional<std::string> capture_device;  // its device
        Steps expected_after_memory;
    };
    // Rows with a session expect a prepare when the effective voice, output, volume or language
    // changed, a stop when speech is no longer wanted or the language has no voice, and nothing
    // when the effective options stay equal. Volume 1.7 against the default is such a case: both
    // come out as 1. Absent to false still stops, although neither state speaks.
    const std::vector<Case> cases = {
        {"turned on for zh-TW", {}, with([](Settings& s) { s.translateLang = "zh-TW"; }), true, "Test Mic",
         {"event translation_on", "event speak_on", "speak prepare zh-TW capture=Test Mic voice=- output=- volume=1"}},
        {"turned on, no session", {}, with([](Settings& s) { s.translateLang = "zh-TW"; }), false, {},
         {"event translation_on", "event speak_on"}},
        {"a code neither voice speaks", speaking, with([](Settings& s) { s.translateLang = "xx"; }), true, "Test Mic",
         {"speak stop"}},
        {"the code in capitals", speaking, with([](Settings& s) { s.translateLang = "DE"; }), true, {}, {"speak stop"}},
        {"turned off", speaking, with([](Settings& s) { s.speakTranslation = false; }), true, {}, {"speak stop"}},
        {"absent to false", with([](Settings& s) { s.speakTranslation.reset(); }),
         with([](Settings& s) { s.speakTranslation = false; }), true, {}, {"speak stop"}},
        {"only the volume", speaking, with([](Settings& s) { s.speakVolume = 0.5f; }), true, {},
         {"speak prepare de capture=- voice=- output=- volume=0.5"}},
        {"voice and output", speaking, with([](Settings& s) { s.speakVoice = "F2", s.speakDevice = "Desk"; }), true, {},
         {"speak prepare de capture=- voice=F2 output=Desk volume=1"}},
        {"a volume over 1 is still 1", speaking, with([](Settings& s) { s.speakVolume = 1.7f; }), true, {}, {}},
        {"an empty voice is no voice", speaking, with([](Settings& s) { s.speakVoice = ""; }), true, {}, {}},
        {"before the speaker-label event", speaking,
         with([](Settings& s) { s.speakVolume = 0.2f, s.speakerLabels = true; }), true, {},
         {"speak prepare de capture=- voice=- output=- volume=0.2", "event diarization_on"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.memory = c.old;
        // Assigning the device fills the outer optional even when the device itself is empty. A
        // live row with {} is therefore a session on an unnamed device, recorded as capture=-,
        // while a row that is not live leaves the outer optional empty.
        if (c.live) r.session = c.capture_device;
        ASSERT_TRUE(apply_settings(r, c.next).has_value());
        Steps expected = {"analytics on", "write", "memory"};
        expected.insert(expected.end(), c.expected_after_memory.begin(), c.expected_after_memory.end());
        EXPECT_EQ(r.steps, expected);
    }
}

}  // namespace
}  // namespace vl
