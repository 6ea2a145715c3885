// Live translation, the line panel, the live summary and spoken translation in the Listen view,
// driven by scripted language-model and voice events.
import assert from "node:assert/strict";
import { test } from "node:test";
import { answer, calls, eventually, fire, openPage, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser();

const AI_TRANSLATE = { engine: true, translate: true, assistant: false, translateModel: true, translateBetterModel: false, assistantModel: false };
const AI_ASSISTANT = { engine: true, translate: true, assistant: true, translateModel: false, translateBetterModel: false, assistantModel: true };
const pack = (quant, sizeMb, installed) => ({ quant, sizeMb, installed, path: null, active: false });
const PACKS = (basic, hq) => [pack("aiengine", 23, true), pack("tts-basic", 11, basic), pack("tts-hq", 140, hq)];

const SCENARIO = {
  library_start_session: { value: 11 },
  library_add_line: { value: 21 },
  library_end_session: { value: true },
  library_set_translation: { value: null },
  library_set_summary: { value: null },
  llm_translate: { value: null },
  llm_explain: { value: null },
  llm_summarize: { value: null },
  llm_unload: { value: null },
  speak_sentence: { value: null },
  ai_status: { value: AI_TRANSLATE },
  ai_models: { value: PACKS(true, false) },
  get_settings: { value: { onboarded: true, translateLang: "de", speakTranslation: true } },
};

// A back end with every command; the page's clock stands still unless a test moves it.
async function open(scenario = {}) {
  const opened = await openPage(shared.browser, shared.server, { clock: true, commandsToCome: [], scenario: { ...SCENARIO, ...scenario } });
  await eventually(async () => assert.equal(await opened.page.locator(".status-line").textContent(), "Ready"));
  await opened.page.clock.pauseAt(new Date("2026-06-01T10:01:00Z"));
  return opened;
}

const args = async (page, cmd) => (await calls(page, cmd)).map((c) => c.args);
const piece = (page, text, seq, eou = true) => fire(page, "stt:text", { text, eou, seq });
const translated = (page, id, ok, text, error = null, ms = 50) => fire(page, "llm:translated", { id, ok, text, error, ms });
const rowText = (page, i) => page.locator(`[data-translation="${i}"] .text`).textContent();
const startSession = async (page, sessionId = 1) => {
  await fire(page, "session:start", { kind: "listen", device: "", sessionId });
  await fire(page, "stt:status", { state: "listening", message: null });
};

test("live translation: pending, translated, refused, failed and empty rows; spoken and stored while the session runs", async () => {
  const refusal = "The translation model is not downloaded yet. Download it in Settings first";
  const { page, context, problems } = await open({ llm_translate: { errorTimes: 1, error: refusal, value: null } });
  await startSession(page);
  const committed = await page.evaluate(() => Date.now());
  await piece(page, "Refused line.", 0);
  await eventually(async () => assert.equal(await rowText(page, 0), `⚠ ${refusal}`));

  await piece(page, " Good morning. ", 1);
  await eventually(async () => assert.equal(await rowText(page, 1), "…"));
  assert.deepEqual((await args(page, "llm_translate"))[1], { id: 1, from: null, lang: "de", text: "Good morning.", context: "Refused line." });
  await translated(page, 1, true, "Guten Morgen.", null, 120);
  await eventually(async () => assert.equal(await rowText(page, 1), "Guten Morgen."));
  assert.deepEqual(await args(page, "speak_sentence"), [{ id: 1, lang: "de", text: "Guten Morgen.", translateMs: 120, committedMs: committed }]);
  assert.deepEqual(await args(page, "library_set_translation"), [{ line: 21, text: "Guten Morgen." }]);
  const row = page.locator('[data-translation="1"]');
  assert.match(await row.getAttribute("class"), /queued/);
  await fire(page, "speak:progress", { id: 1, state: "speaking" });
  await eventually(async () => assert.equal(await row.getByLabel("Speaking").count(), 1));
  await fire(page, "speak:progress", { id: 1, state: "skipped" });
  await eventually(async () => assert.equal(await rowText(page, 1), "Guten Morgen. not spoken"));
  assert.equal(await row.getAttribute("title"), "Not spoken: the voice fell behind and skipped this sentence");
  await row.hover();
  await row.getByRole("button", { name: "Copy" }).click();
  await eventually(async () => assert.equal(await row.getByRole("button").textContent(), "Copied"));

  // An empty translation: an empty row without Copy, not spoken, stored as it is.
  await piece(page, "Hm.", 2);
  await translated(page, 2, true, "");
  await eventually(async () => assert.equal(await rowText(page, 2), ""));
  assert.equal(await page.locator('[data-translation="2"] button').count(), 0);
  assert.equal((await calls(page, "speak_sentence")).length, 1);
  assert.deepEqual((await args(page, "library_set_translation"))[1], { line: 21, text: "" });

  // A failure without a reason: shown, never spoken or stored.
  await piece(page, "Broken.", 3);
  await translated(page, 3, false, null, null);
  await eventually(async () => assert.equal(await rowText(page, 3), "⚠ translation failed"));

  // After the session ended: shown and stored, not spoken.
  await piece(page, "Late one.", 4);
  await fire(page, "session:stop", null);
  await page.clock.runFor(4000);
  await eventually(async () => assert.equal((await calls(page, "library_end_session")).length, 1));
  await translated(page, 4, true, "Spät.");
  await eventually(async () => assert.equal(await rowText(page, 4), "Spät."));
  await eventually(async () => assert.equal((await calls(page, "library_set_translation")).length, 3));
  assert.equal((await calls(page, "speak_sentence")).length, 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a refused sentence is marked not spoken and told in a toast, and so is a voice error", async () => {
  const { page, context } = await open({ speak_sentence: { error: "spoken translation does not support the language code de" } });
  await startSession(page);
  await piece(page, "Hello.", 0);
  await translated(page, 0, true, "Hallo.");
  await page.locator(".toast-text", { hasText: "spoken translation does not support the language code de" }).waitFor();
  await eventually(async () => assert.equal(await rowText(page, 0), "Hallo. not spoken"));
  await fire(page, "speak:status", { state: "error", message: "no output device" });
  await page.locator(".toast-text", { hasText: "Spoken translation: no output device" }).waitFor();
  assert.equal(await page.locator(".speak-card h3").textContent(), "Spoken translation Voice error");
  await context.close();
});

test("the assistant model alone offers translation, the line panel and the summary", async () => {
  const { page, context } = await open({
    ai_status: { value: AI_ASSISTANT },
    get_settings: { value: { onboarded: true, lang: "en-US" } },
  });
  const select = page.locator("select[title='Translate transcript lines with the local AI model']");
  await select.waitFor();
  assert.equal(await select.inputValue(), "");
  assert.equal(await page.getByText("Speak translations").count(), 0);
  const summarize = page.getByRole("button", { name: "Summarize" });
  assert.equal(await summarize.isDisabled(), true, "an empty transcript gives nothing to summarize");
  await page.getByText("Summaries, translations, and explanations run on this computer. Nothing leaves it.").waitFor();

  await piece(page, "We ship on Friday.", 0);
  await piece(page, "Unless QA objects.", 1);
  await eventually(async () => assert.equal(await page.locator(".line").count(), 2));
  assert.equal((await calls(page, "llm_translate")).length, 0, "no live translation without a language");

  // The panel translates into Spanish first, and again into the language picked.
  const second = page.locator('.line[data-line="1"]');
  await second.hover();
  await second.getByRole("button", { name: "Translate" }).click();
  const panel = page.locator(".line-panel");
  assert.equal(await panel.locator("select").inputValue(), "es");
  assert.equal(await panel.locator(".panel-body").textContent(), "Thinking…");
  await translated(page, 800000, true, "Library only");
  await translated(page, 900000, true, "A menos que QA se oponga.");
  await eventually(async () => assert.equal(await panel.locator(".panel-body").textContent(), "A menos que QA se oponga."));
  await panel.locator("select").selectOption("fr");
  assert.equal(await panel.locator(".panel-body").textContent(), "Thinking…");
  assert.deepEqual(await args(page, "llm_translate"), [
    { id: 900000, from: "en-US", lang: "es", text: "Unless QA objects.", context: "We ship on Friday." },
    { id: 900001, from: "en-US", lang: "fr", text: "Unless QA objects.", context: "We ship on Friday." },
  ]);
  assert.equal(await page.locator(".translation").count(), 0, "panel and library results stay off the rows");

  // Explaining replaces the panel; a translation result is not an explanation.
  await second.hover();
  await second.getByRole("button", { name: "Explain" }).click();
  await panel.getByText("Explanation").waitFor();
  await translated(page, 900002, true, "Sauf si QA s'y oppose.");
  await fire(page, "llm:explained", { id: 800000, ok: true, text: "library", error: null, ms: 1 });
  await fire(page, "llm:explained", { id: 900002, ok: true, text: "QA may block.\nThe date moves.", error: null, ms: 1 });
  await eventually(async () => assert.equal(await panel.locator(".panel-body").innerText(), "QA may block.\nThe date moves."));
  assert.deepEqual((await args(page, "llm_explain"))[0], {
    id: 900002, text: "Unless QA objects.", context: "We ship on Friday.", translation: null, lang: null,
  });
  await panel.getByRole("button", { name: "✕" }).click();
  assert.equal(await panel.count(), 0);

  await summarize.click();
  await page.getByText("Summarizing…").waitFor();
  assert.deepEqual(await args(page, "llm_summarize"), [{ id: 0, text: "We ship on Friday.\nUnless QA objects." }]);
  await fire(page, "llm:summary", { id: 800000, ok: true, text: "library", error: null, ms: 1 });
  await fire(page, "llm:summary", { id: 0, ok: true, text: "Shipping Friday.\nQA decides.", error: null, ms: 9 });
  await eventually(async () => assert.equal(await page.locator(".summary").innerText(), "Shipping Friday.\nQA decides."));
  await page.getByRole("button", { name: "Dismiss" }).click();
  assert.equal(await page.locator(".summary").count(), 0);

  // Choosing a language saves it; switching translation off releases the model.
  await select.selectOption("fr");
  await eventually(async () => assert.equal((await args(page, "set_settings")).at(-1)?.settings.translateLang, "fr"));
  await select.selectOption("");
  await eventually(async () => assert.equal((await calls(page, "llm_unload")).length, 1));
  await context.close();
});

// Each panel request has its own id: the answer to line 0's request, arriving after line 1's
// panel opened, is dropped; so are late answers to an earlier language or an earlier Explain.
test("a panel shows only the answer to its own request", async () => {
  const { page, context } = await open({ ai_status: { value: AI_ASSISTANT }, get_settings: { value: { onboarded: true } } });
  await piece(page, "We ship on Friday.", 0);
  await piece(page, "Unless QA objects.", 1);
  const panel = page.locator(".line-panel");
  for (const i of [0, 1]) {
    const line = page.locator(`.line[data-line="${i}"]`);
    await line.hover();
    await line.getByRole("button", { name: "Translate" }).click();
  }
  const ids = (await args(page, "llm_translate")).map((a) => a.id);
  assert.equal(ids.length, 2);
  await translated(page, ids[0], true, "Nous livrons vendredi.");
  await translated(page, ids[0] + 100000, true, "out of range");
  await page.clock.runFor(100);
  assert.equal(await panel.locator(".panel-body").textContent(), "Thinking…");
  assert.equal(await page.locator('.line[data-line="1"] + .line-panel').count(), 1, "the panel is line 1's");

  await panel.locator("select").selectOption("fr");
  await translated(page, ids[1], true, "Salvo que QA se oponga.");
  await page.clock.runFor(100);
  assert.equal(await panel.locator(".panel-body").textContent(), "Thinking…", "an answer for the earlier language");
  const latest = (await args(page, "llm_translate")).at(-1).id;
  await translated(page, latest, true, "Sauf si QA s'y oppose.", null, 50);
  await eventually(async () => assert.equal(await panel.locator(".panel-body").textContent(), "Sauf si QA s'y oppose."));
  await context.close();
});

// A result that stopped at the model's length limit is shown with a mark: on the row, in the
// panel and in the summary; the row's library copy carries it too.
test("results cut at the length limit are marked", async () => {
  const { page, context } = await open({ ai_status: { value: AI_ASSISTANT } });
  await startSession(page);
  await piece(page, "We ship on Friday.", 0);
  await fire(page, "llm:translated", { id: 0, ok: true, text: "Wir liefern", error: null, ms: 5, cut: true });
  await eventually(async () => assert.equal(await rowText(page, 0), "Wir liefern ⚠ cut short"));
  await eventually(async () =>
    assert.deepEqual((await args(page, "library_set_translation")).at(-1), { line: 21, text: "Wir liefern ⚠ cut short" }));
  assert.deepEqual((await args(page, "speak_sentence")).map((a) => a.text), ["Wir liefern"], "the mark is not spoken");

  const line = page.locator('.line[data-line="0"]');
  await line.hover();
  await line.getByRole("button", { name: "Explain" }).click();
  const id = (await args(page, "llm_explain")).at(-1).id;
  await fire(page, "llm:explained", { id, ok: true, text: "It means", error: null, ms: null, cut: true });
  await eventually(async () => assert.equal(await page.locator(".line-panel .panel-body").textContent(), "It means ⚠ cut short"));

  await page.getByRole("button", { name: "Summarize" }).click();
  await fire(page, "llm:summary", { id: 0, ok: true, text: "- Shipping", error: null, ms: null, cut: true });
  await eventually(async () => assert.equal(await page.locator(".summary").innerText(), "- Shipping ⚠ cut short"));
  await context.close();
});

test("refusals show in the panel and the summary area", async () => {
  const noAssistant = "The summaries and explanations model is not downloaded yet. Download it in Settings first";
  const { page, context } = await open({
    ai_status: { value: AI_ASSISTANT },
    llm_explain: { error: noAssistant },
    llm_summarize: { error: noAssistant },
  });
  await piece(page, "Hello.", 0);
  await translated(page, 0, true, "Hallo.");
  const line = page.locator('.line[data-line="0"]');
  await line.hover();
  await line.getByRole("button", { name: "Explain" }).click();
  await page.locator(".panel-body", { hasText: `⚠ ${noAssistant}` }).waitFor();
  assert.deepEqual((await args(page, "llm_explain"))[0], { id: 900000, text: "Hello.", context: null, translation: "Hallo.", lang: "de" });
  await page.getByRole("button", { name: "Summarize" }).click();
  await page.locator(".summary", { hasText: `⚠ ${noAssistant}` }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Summarize" }).isDisabled(), false);
  await context.close();
});

test("the spoken-translation card offers the voices the language needs", async () => {
  const card = (page) => page.locator(".speak-card");
  // Nothing installed, switch off: the basic voices when they speak the language.
  const basic = await open({
    ai_models: { value: PACKS(false, false) },
    get_settings: { value: { onboarded: true, translateLang: "de" } },
    download_model: { value: null },
  });
  await card(basic.page).getByText("The basic voices are a one-time download.").waitFor();
  assert.equal(await card(basic.page).getByRole("button").textContent(), "Download voices (12 MB)");
  assert.equal(await card(basic.page).locator("select").count(), 0);
  // A failed download is told beside its button, in the error colour, and the offer comes back.
  await card(basic.page).getByRole("button").click();
  await eventually(async () => assert.deepEqual((await args(basic.page, "download_model")).map((a) => a.quant), ["tts-basic"]));
  await fire(basic.page, "model:error", { quant: "tts-basic", message: "download failed: Could not resolve host: models.example" });
  const failure = card(basic.page).getByRole("alert");
  await failure.getByText("Could not reach the model server (Could not resolve host: models.example). Check the internet connection and try again.").waitFor();
  assert.equal(await failure.evaluate((e) => getComputedStyle(e).color), "rgb(217, 112, 95)");
  assert.equal(await card(basic.page).getByRole("button").isDisabled(), false);
  await basic.context.close();

  // Japanese only the higher quality voices speak.
  const hq = await open({
    ai_models: { value: PACKS(false, false) },
    get_settings: { value: { onboarded: true, translateLang: "ja", speakTranslation: true } },
  });
  await card(hq.page).getByText("The higher quality voices are a one-time download.").waitFor();
  assert.equal(await card(hq.page).getByRole("button").textContent(), "Download voices (147 MB)");
  await hq.context.close();

  // Khmer has no voice: the switch is disabled and the card says so.
  const none = await open({ get_settings: { value: { onboarded: true, translateLang: "km", speakTranslation: true } } });
  await card(none.page).getByText("Spoken output is not available for Khmer yet; the translation shows as text.").waitFor();
  const toolbarSwitch = none.page.locator(".speak-switch");
  assert.equal(await toolbarSwitch.getAttribute("title"), "Spoken output is not available for Khmer yet");
  assert.equal(await toolbarSwitch.locator("input").isDisabled(), true);
  await none.context.close();
});

test("with the basic voices installed: their voices, the output device, the volume and the upgrade offer", async () => {
  const { page, context } = await open({
    get_settings: { value: { onboarded: true, translateLang: "de", speakTranslation: true, speakVoice: "F3" } },
    list_output_devices: { value: [{ id: "sink-2", label: "Headset" }] },
  });
  const card = page.locator(".speak-card");
  const voice = card.locator("label", { hasText: "Voice" }).locator("select");
  await voice.waitFor();
  assert.deepEqual(await voice.locator("option").allTextContents(), ["Male", "Female"]);
  await card.getByText("Want a more natural voice? Higher quality voices cover German.").waitFor();
  assert.equal(await card.getByRole("button", { name: "Download (147 MB)" }).count(), 1);
  await fire(page, "speak:status", { state: "loading", message: null });
  await eventually(async () => assert.equal(await card.locator("h3").textContent(), "Spoken translation Loading the voice"));

  // The saved higher quality voice is not one of these: the next change forgets it.
  await card.locator("input[type=range]").fill("0.5");
  await eventually(async () => assert.equal((await calls(page, "set_settings")).length, 1));
  const saved = (await args(page, "set_settings"))[0].settings;
  assert.deepEqual([saved.speakVoice, saved.speakVolume], [null, 0.5]);
  await voice.selectOption("f");
  await eventually(async () => assert.equal((await args(page, "set_settings")).at(-1).settings.speakVoice, "f"));
  const devicesBefore = (await calls(page, "list_output_devices")).length;
  await card.locator("select[title^='The device the translated voice plays on']").focus();
  await eventually(async () => assert.equal((await calls(page, "list_output_devices")).length, devicesBefore + 1));
  await card.locator("select[title^='The device the translated voice plays on']").selectOption("sink-2");
  await eventually(async () => assert.equal((await args(page, "set_settings")).at(-1).settings.speakDevice, "sink-2"));

  // Switched off in the toolbar: the voice controls go, the card stays.
  await page.locator(".speak-switch input").uncheck();
  await eventually(async () => assert.equal((await args(page, "set_settings")).at(-1).settings.speakTranslation, null));
  assert.equal(await voice.count(), 0);
  await context.close();
});

test("a translation asked for before Clear never reaches the new line with the same index", async () => {
  const { page, context } = await open({ library_add_line: { deferred: true } });
  await startSession(page);
  await piece(page, "Old line.", 0);
  await eventually(async () => assert.equal((await calls(page, "llm_translate")).length, 1));
  await answer(page, "library_add_line", true, 31);
  await page.getByRole("button", { name: "Clear" }).click();
  await piece(page, "New line.", 1);
  await eventually(async () => assert.equal((await calls(page, "llm_translate")).length, 2));
  await answer(page, "library_add_line", true, 32);
  const [oldId, newId] = (await args(page, "llm_translate")).map((a) => a.id);
  assert.notEqual(oldId, newId);
  assert.ok(newId < 800000);

  // The old line's translation and speaking state arrive late.
  await translated(page, oldId, true, "Alte Zeile.");
  await fire(page, "speak:progress", { id: oldId, state: "speaking" });
  await translated(page, newId, true, "Neue Zeile.");
  await eventually(async () => assert.equal(await rowText(page, 0), "Neue Zeile."));
  assert.deepEqual(await args(page, "library_set_translation"), [{ line: 32, text: "Neue Zeile." }]);
  assert.deepEqual((await args(page, "speak_sentence")).map((a) => [a.id, a.text]), [[newId, "Neue Zeile."]]);
  await fire(page, "speak:progress", { id: oldId, state: "skipped" });
  await fire(page, "speak:progress", { id: newId, state: "speaking" });
  await eventually(async () => assert.equal(await page.locator('[data-translation="0"]').getByLabel("Speaking").count(), 1));
  await context.close();
});

test("a translation that arrives before the line is stored is written once the line has its id", async () => {
  const { page, context } = await open({ library_add_line: { deferred: true } });
  await startSession(page);
  await piece(page, "Quick one.", 0);
  await eventually(async () => assert.equal((await calls(page, "library_add_line")).length, 1));
  await translated(page, 0, true, "Schnell.");
  await eventually(async () => assert.equal(await rowText(page, 0), "Schnell."));
  assert.equal((await calls(page, "library_set_translation")).length, 0);
  await answer(page, "library_add_line", true, 41);
  await eventually(async () => assert.deepEqual(await args(page, "library_set_translation"), [{ line: 41, text: "Schnell." }]));
  await context.close();
});

test("a live summary is stored with the session current when it was asked for", async () => {
  const { page, context } = await open({
    ai_status: { value: AI_ASSISTANT },
    get_settings: { value: { onboarded: true } },
    library_start_session: { deferred: true },
    llm_summarize: { deferred: true },
  });
  await startSession(page, 1);
  await answer(page, "library_start_session", true, 11);
  await piece(page, "First meeting.", 0);
  await fire(page, "session:stop", null);
  await fire(page, "stt:status", { state: "ready", message: null });
  await eventually(async () => assert.equal((await calls(page, "library_end_session")).length, 1));

  await page.getByRole("button", { name: "Summarize" }).click();
  await eventually(async () => assert.equal((await calls(page, "llm_summarize")).length, 1));
  await answer(page, "llm_summarize", true, null);
  // The next session starts, and its id is known, before the summary arrives.
  await startSession(page, 2);
  await answer(page, "library_start_session", true, 12);
  await fire(page, "llm:summary", { id: 0, ok: true, text: "About the first meeting.", error: null, ms: 5 });
  await page.locator(".summary", { hasText: "About the first meeting." }).waitFor();
  await eventually(async () => assert.deepEqual(await args(page, "library_set_summary"), [{ session: 11, summary: "About the first meeting." }]));

  // Asked before Clear: stored, not shown over the cleared transcript.
  await piece(page, "Second meeting.", 0);
  await page.getByRole("button", { name: "Summarize" }).click();
  await eventually(async () => assert.equal((await calls(page, "llm_summarize")).length, 2));
  await answer(page, "llm_summarize", true, null);
  await page.getByRole("button", { name: "Clear" }).click();
  await fire(page, "llm:summary", { id: 0, ok: true, text: "About both meetings.", error: null, ms: 5 });
  await eventually(async () => assert.equal((await calls(page, "library_set_summary")).length, 2));
  assert.deepEqual((await args(page, "library_set_summary"))[1], { session: 12, summary: "About both meetings." });
  assert.equal(await page.locator(".summary").count(), 0);
  assert.equal(await page.getByText("Summarizing…").count(), 0);
  await context.close();
});

test("before the back end can speak, spoken translation offers nothing and translations are not sent to it", async () => {
  const opened = await openPage(shared.browser, shared.server, { commandsToCome: ["speak_sentence"], scenario: SCENARIO });
  const { page, context } = opened;
  await page.locator("select[title='Translate transcript lines with the local AI model']").waitFor();
  await startSession(page);
  await piece(page, "Hello.", 0);
  await translated(page, 0, true, "Hallo.");
  await eventually(async () => assert.equal(await rowText(page, 0), "Hallo."));
  assert.equal(await page.locator(".speak-switch, .speak-card").count(), 0);
  assert.equal((await calls(page, "speak_sentence")).length, 0);
  await context.close();
});

// The window's default and smallest sizes: with translation and spoken output on, every toolbar
// control stays inside the window, the start/stop control whole on one row, and it answers.
test("the toolbar keeps Stop in the window at the default and the smallest window size", async () => {
  for (const size of [{ width: 1100, height: 720 }, { width: 840, height: 560 }]) {
    const { page, context, problems } = await open({ stop_listening: { value: null } });
    await page.setViewportSize(size);
    await startSession(page);
    const button = page.locator(".main-button");
    await eventually(async () => assert.equal(await button.textContent(), "■ Stop"));
    for (const selector of [".main-button", ".listening-chip", ".speak-switch", ".toolbar select"]) {
      const box = await page.locator(selector).first().boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height,
        `${selector} at ${size.width}: ${JSON.stringify(box)}`);
    }
    const cut = await button.evaluate((b) => b.scrollWidth > b.clientWidth || b.getClientRects().length !== 1 ||
      b.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(b).fontSize) + 16);
    assert.equal(cut, false, `the button is wrapped or cut at ${size.width}`);
    await button.click();
    await eventually(async () => assert.equal((await calls(page, "stop_listening")).length, 1));
    assert.deepEqual(problems, []);
    await context.close();
  }
});
