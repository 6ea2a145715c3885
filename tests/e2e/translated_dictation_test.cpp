// Translated dictation: with the translation model fetched from the loopback model server, German
// chosen in Listen and "Hotkey dictation types the translation" on, the hotkey types the
// translation of what was said into the focused window; once the model file is gone, what was said.

#include "dictation_journey.h"

using namespace e2e;

TEST_F(DictationJourney, HotkeyTypesTheTranslationAndWithoutTheModelWhatWasSaid) {
    ModelServer models(home_ / "model-server");
    extra_env_ = {models.env()};
    open();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(download_translation(*app_)) << app_->text() << app_->log();
    ASSERT_TRUE(app_->click(".nav-item", "Listen"));
    ASSERT_TRUE(choose(*app_, "select[title='Translate transcript lines with the local AI model']", "de"));
    ASSERT_TRUE(app_->click(".nav-item", "Settings"));
    ASSERT_TRUE(app_->wait_for("main", "return document.body.innerText.includes('Each sentence is typed in German, the "
                                       "language chosen in Listen, once it has been translated.');"))
        << app_->text();
    ASSERT_TRUE(app_->click(".switch-row", "Hotkey dictation types the translation"));
    ASSERT_TRUE(settings_hold(*app_, "s.dictateTranslated === true && s.translateLang === 'de'"))
        << app_->invoke("get_settings").dump();

    // Each utterance is typed as its translation; the library keeps what was said.
    hold_hotkey_while_speaking();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(stored_line().empty());
    EXPECT_TRUE(app_->wait_for("main", ready));
    // The translations go on being typed after the session has ended: every utterance's is
    // typed before the entry is cleared for the next dictation.
    const size_t said = utterances_said();
    ASSERT_GT(said, 0u);
    std::string all = "Bonjour from the small model.";
    for (size_t i = 1; i < said; ++i) all += " Bonjour from the small model.";
    EXPECT_TRUE(eventually([&] { return trimmed(entry_->text()) == all; }, 60s))
        << "typed: \"" << entry_->text() << "\", utterances: " << said;

    // Without the translation model the same hotkey types what was said.
    ASSERT_TRUE(fs::remove(home_ / "data/com.olvenmark.stt/llm/Hy-MT2-1.8B-Q4_K_M.gguf"));
    keys({{"key", "ctrl+a"}, {"key", "BackSpace"}});
    ASSERT_TRUE(eventually([&] { return entry_->text().empty(); })) << entry_->text();
    hold_hotkey_while_speaking();
    ASSERT_FALSE(HasFatalFailure());
    expect_inserted_and_stored(2);
    quit_cleanly();
    EXPECT_EQ(app_->log().find("[dictate]"), std::string::npos) << app_->log();
}
