// Live translation and the live summary in the real application: speech captured from the
// speakers is captioned, each line is translated by the generated translation model under it and
// in the overlay, and the library keeps the translations and the summary of that session.
#include "journey.h"

using namespace e2e;

namespace {

// The page, overlay and library checks compare with this text by strict equality, so it has to
// match the generated translation model's fixed answer character for character.
const std::string small_model_text = "Bonjour from the small model.";
// Differs from the translation text, so a summary check passes only on the assistant model's
// answer.
const std::string assistant_text = "A note from the assistant.";

// Clicks the first element matching the selector whose visible text contains the label, and
// returns false when there is none. Matching is by substring, so "Listen" would also match
// "Listening".
bool click(AppRun& app, const std::string& selector, const std::string& label) {
    // Dumping both arguments as JSON turns them into quoted, escaped JavaScript literals, so the
    // quotes in a selector cannot end the script's string early.
    json r = app.eval("main", "const el = [...document.querySelectorAll(" + json(selector).dump() +
                                  ")].find(e => e.innerText.includes(" + json(label).dump() +
                                  ")); if (!el) return false; el.click(); return true;");
    return r["value"] == true;
}

}  // namespace

TEST_F(Journey, LiveLinesAreTranslatedSummarizedAndStored) {
    const fs::path models = build_dir / "fixtures/models/llm";
    // The temporary stream closes at the end of this statement, so the settings are completely on
    // disk before the app starts. The "fr" here is the value the toolbar check waits for.
    std::ofstream(settings_file()) << R"({"translateLang": "fr", "onboarded": true})";
    // The better model's path names a file that is not there, which leaves the small model to
    // answer with its fixed text.
    auto app = start({}, {"LLM_DIR=" + (fs::path(VELLORAN_DEPS_DIR) / "llama/lib").string(),
                          "LLM_TRANSLATE_MODEL=" + (models / "Hy-MT2-1.8B-Q4_K_M.gguf").string(),
                          "LLM_MODEL=" + (models / "gemma-4-E2B-it-Q4_K_M.gguf").string(),
                          "LLM_TRANSLATE_BETTER_MODEL=" + (home_ / "none.gguf").string()});
    // A fatal assertion inside a helper returns only from that helper, so the test has to stop
    // itself here.
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", ready));
    // The toolbar offers translation once the back end reports the models.
    ASSERT_TRUE(app->wait_for("main",
                              "const s = document.querySelector(\"select[title='Translate transcript lines with the local AI model']\");"
                              "return !!s && s.value === 'fr';"))
        << app->text();

    ASSERT_TRUE(click(*app, ".nav-item", "Captions"));
    ASSERT_TRUE(click(*app, "button.toggle", "Show captions"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('button.toggle').innerText === 'Hide captions';"));
    // Wraps the overlay's event handler to record each caption payload, then passes the event on
    // so the overlay still receives it. It has to be installed before listening starts, or early
    // captions would go unrecorded.
    app->eval("overlay", "window.__captions = []; const deliver = window.__velloranEvent; window.__velloranEvent = "
                         "(e, p) => { if (e === 'subtitle:update') window.__captions.push(p); deliver(e, p); }; return true;");
    ASSERT_TRUE(click(*app, ".nav-item", "Listen"));

    // Capture starts before playback, so the beginning of the speech is not lost.
    EXPECT_EQ(app->invoke("start_listening", {{"device", "sys:"}, {"lang", nullptr}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", listening));
    auto playing = pulse_->start_playing("speakers", vl::fixture::audio_fixture("speech.wav"));
    ASSERT_TRUE(playing) << playing.error();
    // The first line's translation shows under it while the speech still plays.
    EXPECT_TRUE(app->wait_for("main", "const t = document.querySelector('.translation .text'); return !!t && t.innerText === " +
                                          json(small_model_text).dump() + ";", 60s))
        << app->text() << app->log();
    // One matching caption is enough, because an update may be recorded before its translation
    // exists.
    EXPECT_TRUE(app->wait_for("overlay", "return window.__captions.some(c => c.translate && c.translation === " +
                                             json(small_model_text).dump() + ");"))
        << app->eval("overlay", "return window.__captions;").dump();
    // Waits for the speech to end before listening stops. A wait without a result becomes -1 and
    // fails the check.
    EXPECT_EQ(playing->wait().value_or(-1), 0);
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));
    ASSERT_TRUE(app->wait_for("main", ready));

    // Every line is translated on screen, and the library stores the same translations.
    const std::string all_translated = "const lines = document.querySelectorAll('.transcript .line').length;"
                                       "const rows = [...document.querySelectorAll('.translation .text')].map(t => t.innerText);"
                                       "return lines > 0 && rows.length === lines && rows.every(t => t === " +
                                       json(small_model_text).dump() + ");";
    // Two translations under three lines fail the count comparison, and zero lines fail as well,
    // so an empty transcript cannot pass.
    EXPECT_TRUE(app->wait_for("main", all_translated, 60s)) << app->text();
    // Polls until the single session has a duration and is marked translated, so that the lookup
    // of element 0 below finds a finished entry.
    ASSERT_TRUE(app->wait_for_library("r.length === 1 && r[0].durationMs !== null && r[0].translated === true", 30s))
        << app->invoke("library_list").dump();
    json session = app->invoke("library_list")["ok"][0];
    json detail = app->invoke("library_get", {{"session", session["id"]}})["ok"];
    // JavaScript's every() is true for an empty array, so without this the next check could pass
    // with no stored lines.
    ASSERT_FALSE(detail["lines"].empty()) << detail.dump();
    // Fetches the session again on each poll instead of using the copy above, which may predate
    // the last stored translation.
    EXPECT_TRUE(app->wait_for("main",
                              "const d = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_get', args:{session:" + session["id"].dump() + "}}); return d.lines.every(l => "
                              "l.translation === " + json(small_model_text).dump() + ");",
                              30s))
        << app->invoke("library_get", {{"session", session["id"]}}).dump();

    // The summary of the session just ended: shown in the AI card and stored with that session.
    ASSERT_TRUE(click(*app, ".ai-card button", "Summarize"));
    EXPECT_TRUE(app->wait_for("main", "const s = document.querySelector('.ai-card .summary'); return !!s && s.innerText === " +
                                          json(assistant_text).dump() + ";", 60s))
        << app->text() << app->log();
    app->screenshot("live-translation");
    // Reads the summary back by the same session id, polling because the card's text alone does
    // not show that it was stored.
    EXPECT_TRUE(app->wait_for("main",
                              "const d = await window.webkit.messageHandlers.velloran.postMessage({kind:'invoke', "
                              "cmd:'library_get', args:{session:" + session["id"].dump() + "}}); return d.summary === " +
                              json(assistant_text).dump() + ";"))
        << app->invoke("library_get", {{"session", session["id"]}}).dump();
}
