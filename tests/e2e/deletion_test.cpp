// Deleting downloads in the real application: "Delete…" in Settings removes every downloaded
// model and pack so that each row offers "Download" again, and the engine is loaded again without
// the chosen model; "Delete all…" removes everything and the app starts again in its wizard.
#include "journey.h"
#include "model_server.h"

using namespace e2e;

namespace {

// Downloads `id` through the back end as the pages ask for it, waiting for its end event;
// the event's payload.
json download(AppRun& app, const std::string& id) {
    const json before = app.eval("main", "return window.__ends.length;")["value"];
    EXPECT_EQ(app.invoke("download_model", {{"quant", id}}), json({{"ok", nullptr}})) << id;
    EXPECT_TRUE(app.wait_for("main", "return window.__ends.length > " + before.dump() + ";", 60s)) << id;
    return app.eval("main", "return window.__ends.at(-1);")["value"];
}

// Records the download end events and the worker states the page receives, and answers the
// confirmation dialogs with OK.
const char* const record_and_confirm = R"(
  window.__ends = [];
  window.__states = [];
  const deliver = window.__velloranEvent;
  window.__velloranEvent = (e, p) => {
    if (e === 'model:done' || e === 'model:error') window.__ends.push(p);
    if (e === 'stt:status') window.__states.push(p.state);
    deliver(e, p);
  };
  const h = window.webkit.messageHandlers.velloran;
  const post = h.postMessage.bind(h);
  h.postMessage = (m) => m?.kind === 'dialog' && m.dialog === 'message' ? Promise.resolve(true) : post(m);
  return true;)";

// The text of the control of every row of the Settings view that can download, by row.
const char* const row_controls = R"(
  const out = {};
  document.querySelector('details.other-models').open = true;
  await new Promise(r => requestAnimationFrame(r));
  const control = (row) => [...row.querySelectorAll('.control button, .control .chip')].map(e => e.innerText).join('|');
  for (const t of ['Tiny', 'Good', 'Great', 'Best']) {
    [...document.querySelectorAll('.tier-label')].find(b => b.innerText === t).click();
    await new Promise(r => requestAnimationFrame(r));
    out[t] = control(document.querySelector('[data-row=tier]'));
  }
  for (const row of document.querySelectorAll('.other[data-model]')) out[row.dataset.model] = control(row);
  for (const row of document.querySelectorAll('.row[data-row]:not([data-row=tier])')) out[row.dataset.row] = control(row);
  return out;)";

}  // namespace

TEST_F(Journey, DeletingModelsOffersThemAgainAndDeletingAllStartsTheWizard) {
    ModelServer models(home_ / "model-server");
    const fs::path first_exit = home_ / "first-exit";
    // The app starts itself again after "Delete all…": the reaper keeps the new process in the run.
    wrapper_ = {"/usr/bin/python3", (build_dir / "fixtures/desktop/reaper.py").string(), first_exit.string()};
    auto app = start({}, {models.env(), "-STT_MODEL"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(app->eval("main", record_and_confirm)["value"], true);

    // Speech models, the language-model runtime with a translation model, and the basic voices.
    for (const char* id : {"q4_k", "japanese", "aiengine", "translate", "tts-basic"})
        EXPECT_TRUE(download(*app, id).contains("path")) << id;

    // The switch to the "Good" tier as a user makes it, so that the page knows of it too.
    ASSERT_TRUE(app->click(".nav-item", "Settings"));
    ASSERT_TRUE(app->click(".tier-label", "Good"));
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('[data-row=tier] .control .chip')?.innerText === 'Active';"))
        << app->text();
    const fs::path data = home_ / "data/com.olvenmark.stt";
    EXPECT_EQ(json::parse(read_file(settings_file())).value("modelPath", ""), (data / "models" / tier_file("q4_k")).string());
    ASSERT_TRUE(app->wait_for("main", "return document.querySelector('[data-row=translate] .chip')?.innerText === 'Installed';"))
        << app->text();
    const json before = app->eval("main", row_controls)["value"];
    EXPECT_EQ(before["Good"], "Active") << before.dump();
    EXPECT_EQ(before["japanese"], "Use") << before.dump();
    EXPECT_EQ(before["tts-basic"], "Installed") << before.dump();

    ASSERT_TRUE(app->eval("main", "window.__states = []; return true;")["value"] == true);
    ASSERT_TRUE(app->click("button", "Delete…"));
    ASSERT_TRUE(app->wait_for("main", "return [...document.querySelectorAll('.note')].some(n => n.innerText === 'Models deleted.');"))
        << app->text();
    // Every row offers its download again.
    EXPECT_TRUE(app->wait_for("main", "const c = await (async () => {" + std::string(row_controls) +
                                          "})(); return Object.values(c).every(t => t === 'Download');"))
        << app->eval("main", row_controls)["value"].dump();
    const json rows = app->eval("main", row_controls)["value"];
    for (const char* row : {"Tiny", "Good", "Great", "Best", "japanese", "vibevoice", "translate", "translate-better",
                            "assistant", "tts-basic", "tts-hq"})
        EXPECT_EQ(rows.value(row, ""), "Download") << row << " " << rows.dump();
    app->screenshot("settings-models-deleted");
    // The language-model runtime stays: "Delete…" has nothing left to delete, and says so.
    EXPECT_TRUE(fs::exists(data / "llm" / "bin"));
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('[data-size=models]')?.innerText === '0 B';"))
        << app->text();
    EXPECT_EQ(app->eval("main", "return [...document.querySelectorAll('button')].find(b => b.innerText === 'Delete…').disabled;")["value"],
              true);

    // The engine is loaded again with what is found without a chosen model: no download is left,
    // so the application's own model beside it.
    EXPECT_TRUE(json::parse(read_file(settings_file())).value("modelPath", json()).is_null()) << read_file(settings_file());
    EXPECT_EQ(app->invoke("engine_info")["ok"]["model"],
              (fs::path(VELLORAN_APP).parent_path() / "resources/speech-model.gguf").string());
    EXPECT_TRUE(app->wait_for("main", "return window.__states.includes('loading') && window.__states.at(-1) === 'ready';"))
        << app->eval("main", "return window.__states;")["value"].dump();
    EXPECT_FALSE(fs::exists(data / "models"));
    EXPECT_FALSE(fs::exists(data / "llm" / "Hy-MT2-1.8B-Q4_K_M.gguf"));
    EXPECT_FALSE(fs::exists(data / "llm" / "tts"));

    // "Delete all…": the app removes everything and starts again, in the wizard.
    ASSERT_TRUE(app->click("button", "Delete all…"));
    ASSERT_TRUE(eventually([&] { return !read_file(first_exit).empty(); })) << app->log();
    EXPECT_EQ(read_file(first_exit), "0\n");
    ASSERT_TRUE(app->reconnect()) << app->log();
    EXPECT_TRUE(app->wait_for("main", "return document.querySelector('.wizard h2')?.innerText === 'Pick a speech model';"))
        << app->text();
    app->screenshot("wizard-after-delete-all");
    EXPECT_FALSE(fs::exists(settings_file()) && json::parse(read_file(settings_file())).value("onboarded", false));
    EXPECT_EQ(app->quit(), 0);
}
