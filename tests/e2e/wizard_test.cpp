// The first start of the real application on a machine without a speech model: the setup wizard
// downloads the picked model from the loopback model server, walks through its steps, and
// "Start listening" captions speech once the engine is ready.
#include "journey.h"
#include "model_server.h"

using namespace e2e;

namespace {

// Samples what the wizard shows of a download every 50 ms into window.__samples: the "Good"
// card's state and the download row's text.
const char* const sample_wizard = R"(
  window.__samples = [];
  setInterval(() => {
    const card = [...document.querySelectorAll('.wizard .card')].find(c => c.querySelector('.card-title')?.innerText === 'Good');
    const row = document.querySelector('.wizard .download-row span');
    window.__samples.push({card: card?.querySelector('.card-state')?.innerText ?? '', row: row?.innerText ?? ''});
  }, 50);
  return true;)";

// Presses the wizard's forward button once it reads `label`.
bool forward(AppRun& app, const std::string& label) {
    return app.wait_for("main", "return document.querySelector('.wizard .bottom button.gold')?.innerText === " +
                                    json(label).dump() + ";") &&
           app.click(".wizard .bottom button.gold", label);
}

}  // namespace

TEST_F(Journey, FirstStartWizardDownloadsTheModelAndStartsListening) {
    first_start_ = true;
    ModelServer models(home_ / "model-server");
    // About 3 s for the stand-in engine's model of 236 bytes.
    models.slow(tier_file("q4_k"), 16, 200);
    auto app = start({}, {models.env(), "-STT_MODEL"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.wizard h2')?.innerText === 'Pick a speech model';"))
        << app->text();
    ASSERT_EQ(app->eval("main", sample_wizard)["value"], true);

    ASSERT_TRUE(app->click(".wizard .card", "Good"));
    // The percentage shows in the card and in the download row while the model arrives.
    const std::string part_way = "return window.__samples.some(s => /^([1-9]|[1-9][0-9])%$/.test(s.card)) && "
                                 "window.__samples.some(s => /^Good speech model ([1-9]|[1-9][0-9])% · keeps downloading/.test(s.row));";
    EXPECT_TRUE(app->wait_for("main", part_way, 30s)) << app->eval("main", "return window.__samples;")["value"].dump();
    app->screenshot("wizard-downloading");

    ASSERT_TRUE(forward(*app, "Continue"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.wizard h2')?.innerText === 'AI features';"));
    ASSERT_TRUE(forward(*app, "Skip for now"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.wizard h2')?.innerText === 'Language and translation';"));
    ASSERT_TRUE(forward(*app, "Continue"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.wizard h2')?.innerText === 'Dictation hotkey';"));
    // A hotkey that is no hotkey: stored, not registered, and told as such under the field; the
    // one that works goes back into the field. Then one of the user's own. Typed as a user types:
    // the events bubble.
    auto type_hotkey = [&](const std::string& text) {
        return app->eval("main", "const i = document.querySelector('.wizard input.hotkey'); i.value = " + json(text).dump() +
                                     "; i.dispatchEvent(new Event('input', {bubbles: true})); i.dispatchEvent(new Event('change', {bubbles: true}));"
                                     " return true;")["value"] == true;
    };
    ASSERT_TRUE(type_hotkey("banana"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.wizard [role=alert]')?.innerText === '\"banana\" is "
                                      "not a valid hotkey (unknown key name \"banana\"). Dictation keeps Ctrl+Shift+Space; the "
                                      "other settings were saved.';"))
        << app->text();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.wizard input.hotkey').value === '';"));
    ASSERT_TRUE(type_hotkey("Ctrl+Alt+K"));
    ASSERT_TRUE(forward(*app, "Continue"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('.wizard h2')?.innerText === 'You are ready';"));
    // It names the hotkey once the back end has registered it.
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.wizard').innerText.includes('hold Ctrl+Alt+K in any app');"))
        << app->text();

    // Whether the model is still on its way or already here, listening starts once it is ready.
    ASSERT_TRUE(forward(*app, "Start listening"));
    EXPECT_TRUE(app->wait_for("main", "return !document.querySelector('.wizard');"));
    ASSERT_TRUE(app->wait_for("main", listening, 60s))
        << app->text() << app->log();
    // The worker says "ready" once the model has loaded; the switch records the new paths right
    // after, beside the settings file.
    const fs::path model = home_ / "data/com.olvenmark.stt/models" / tier_file("q4_k");
    EXPECT_TRUE(eventually([&] { return app->invoke("engine_info")["ok"]["model"] == model.string(); }))
        << app->invoke("engine_info").dump();
    // espeak-ng speech played into the speakers, whose monitor is the default input, becomes captions.
    ASSERT_TRUE(pulse_->play("speakers", vl::fixture::audio_fixture("speech.wav")));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelectorAll('.transcript .line').length > 0;", 30s))
        << app->text();
    app->screenshot("wizard-listening");
    EXPECT_EQ(app->invoke("stop_listening"), json({{"ok", nullptr}}));

    const json settings = json::parse(read_file(settings_file()));
    EXPECT_EQ(settings.value("onboarded", false), true) << settings.dump();
    EXPECT_EQ(settings.value("modelPath", ""), model.string()) << settings.dump();
    EXPECT_EQ(settings.value("hotkey", ""), "Ctrl+Alt+K") << settings.dump();
    EXPECT_EQ(read_file(model), read_file(models.served(tier_file("q4_k"))));
    EXPECT_EQ(app->quit(), 0);
}
