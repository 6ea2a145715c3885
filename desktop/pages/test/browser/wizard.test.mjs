// The first-run wizard over the main page, against a back end that has the model commands.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, eventually, fire, openPage, refuseHotkeys, sharedBrowser } from "./harness.mjs";

const env = sharedBrowser();

const entry = (quant, sizeMb, installed = false) =>
  ({ quant, sizeMb, installed, path: installed ? `/models/${quant}` : null, active: false, downloadAvailable: true });
const SPEECH = [["q8_0", 938], ["q6_k", 816], ["q5_k", 748], ["q4_k", 684], ["f16", 1415], ["tiny", 78]];
const NOTHING_INSTALLED = SPEECH.map(([q, s]) => entry(q, s));
const AI = [["aiengine", 23], ["translate", 1081], ["translate-better", 4411], ["assistant", 2963], ["tts-basic", 11], ["tts-hq", 140]]
  .map(([q, s]) => entry(q, s));

// A first start: no settings stored, no speech model, so the worker reports "error".
const FIRST_START = {
  get_settings: { value: {} },
  get_status: { value: { state: "error", message: "no speech model" } },
  list_models: { value: NOTHING_INSTALLED },
  ai_models: { value: AI },
  download_model: { value: null },
  cancel_download: { value: null },
  set_active_model: { value: null },
  start_listening: { value: null },
  llm_unload: { value: null },
};

const open = (scenario = {}) =>
  openPage(env.browser, env.server, { commandsToCome: [], scenario: { ...FIRST_START, ...scenario } });
const dialog = (page) => page.getByRole("dialog", { name: "Setup" });
const saved = async (page) => (await calls(page, "set_settings")).map((c) => c.args.settings);
const card = (page, title) => dialog(page).locator(".card", { hasText: title });

test("a model on disk marks the user onboarded; an empty model list shows nothing", async () => {
  const installed = await open({ list_models: { value: [entry("q8_0", 938, true), ...NOTHING_INSTALLED.slice(1)] } });
  await eventually(async () => assert.deepEqual((await saved(installed.page)).map((s) => s.onboarded), [true]));
  assert.equal(await dialog(installed.page).count(), 0);
  await installed.context.close();

  const empty = await open({ list_models: { value: [] } });
  await eventually(async () => assert.equal((await calls(empty.page, "list_models")).length, 1));
  assert.equal(await dialog(empty.page).count(), 0);
  assert.deepEqual(await saved(empty.page), []);
  await empty.context.close();
});

test("Start listening while the picked model downloads listens once it is ready", async () => {
  const { page, context, problems } = await open();
  await dialog(page).getByText("Pick a speech model").waitFor();
  await card(page, "Good").click();
  await card(page, "Best").click();
  assert.deepEqual((await calls(page, "download_model")).map((c) => c.args.quant), ["q4_k"]);
  await fire(page, "model:progress", { quant: "q4_k", received: 342, total: 684 });
  await card(page, "Best").getByText("Queued").waitFor();
  await card(page, "Good").getByText("50%").waitFor();
  await dialog(page).getByText("Good speech model 50% · keeps downloading if you continue").waitFor();

  for (let step = 0; step < 4; step++) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
  await dialog(page).getByText("Downloading the Good speech model: 50%, 1 more waiting. It keeps going after you close this.").waitFor();
  await dialog(page).getByRole("button", { name: "Start listening" }).click();
  await dialog(page).waitFor({ state: "detached" });
  assert.equal((await saved(page)).at(-1).onboarded, true);
  assert.equal((await calls(page, "start_listening")).length, 0);

  await fire(page, "model:done", { quant: "q4_k", path: "/models/q4_k" });
  await eventually(async () => assert.deepEqual((await calls(page, "set_active_model")).map((c) => c.args.quant), ["q4_k"]));
  await fire(page, "stt:status", { state: "loading", message: null });
  await fire(page, "stt:status", { state: "ready", message: null });
  await eventually(async () => assert.equal((await calls(page, "start_listening")).length, 1));
  assert.deepEqual(problems, []);
  await context.close();
});

test("the wizard shows why a download did not start or failed", async () => {
  const { page, context } = await open({ download_model: { errorTimes: 1, error: "a download is already in progress", value: null } });
  await card(page, "Great").click();
  await dialog(page).getByRole("alert").getByText("a download is already in progress").waitFor();
  await card(page, "Great").click();
  await dialog(page).getByRole("alert").waitFor({ state: "detached" });
  await fire(page, "model:error", { quant: "q6_k", message: "download failed: 503 Service Unavailable" });
  const refusal = "The model server refused the download (503 Service Unavailable). Try again later.";
  await dialog(page).getByRole("alert").getByText(refusal).waitFor();
  // The Ready step does not claim what failed.
  for (let step = 0; step < 4; step++) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
  await dialog(page).getByRole("heading", { name: "Almost ready" }).waitFor();
  assert.equal(await dialog(page).getByRole("alert").innerText(), `Not downloaded: Great speech model. ${refusal} You can try again in Settings.`);
  assert.equal(await dialog(page).getByText("You are ready").count(), 0);
  await context.close();
});

test("AI step: packages queue behind the runtime; Skip for now turns to Continue", async () => {
  const { page, context } = await open();
  await dialog(page).getByRole("button", { name: "Continue" }).click();
  await card(page, "Summaries and explanations").getByText("3.1 GB · click to download").waitFor();
  await dialog(page).getByRole("button", { name: "Skip for now" }).waitFor();
  await card(page, "Translation").first().click();
  assert.deepEqual((await calls(page, "download_model")).map((c) => c.args.quant), ["aiengine"]);
  await card(page, "Translation").first().getByText("Queued").waitFor();
  await dialog(page).getByRole("button", { name: "Continue" }).waitFor();
  await dialog(page).getByText("AI engine 0% · keeps downloading if you continue").waitFor();
  await dialog(page).getByRole("button", { name: "✕" }).click();
  await eventually(async () => assert.equal((await calls(page, "cancel_download")).length, 1));

  // Translation is on its way, so the language step offers a target.
  await dialog(page).getByRole("button", { name: "Continue" }).click();
  await dialog(page).getByText("Translate the transcript into").waitFor();
  await context.close();
});

// Replaying the wizard keeps what the user chose before: leaving at once with Escape, or going
// through it to "Skip setup", the translation language stays.
test("Replay keeps the translation language; a blank hotkey is stored as none", async () => {
  const { page, context } = await open({
    get_settings: { value: { onboarded: true, translateLang: "de", hotkey: "Ctrl+Alt+D" } },
    get_status: { value: { state: "ready", message: null } },
    list_models: { value: [entry("q8_0", 938, true)] },
    mcp_info: { value: { exe: null, claudeInstalled: false, claudeConfigured: false, snippet: null } },
    storage_info: { value: { modelsBytes: 0, libraryBytes: 0 } },
  });
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Replay" }).click();
  await dialog(page).waitFor();
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  assert.equal((await saved(page)).at(-1).translateLang, "de");

  await page.getByRole("button", { name: "Replay" }).click();
  for (let step = 0; step < 3; step++) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
  await dialog(page).getByLabel("Dictation hotkey").fill("   ");
  await dialog(page).getByText("Press to start and stop").click();
  await dialog(page).getByRole("button", { name: "Continue" }).click();
  await dialog(page).getByText("in any app to type with your voice.").waitFor();
  assert.match(await dialog(page).innerText(), /or press Ctrl\+Shift\+Space in any app/);
  await dialog(page).getByRole("button", { name: "Skip setup" }).click();
  await dialog(page).waitFor({ state: "detached" });
  const last = (await saved(page)).at(-1);
  assert.deepEqual([last.hotkey, last.hotkeyMode, last.onboarded, last.translateLang], [null, "toggle", true, "de"]);
  assert.equal((await calls(page, "llm_unload")).length, 0);
  assert.equal((await calls(page, "start_listening")).length, 0);
  await context.close();
});

// Keys as a keyboard user presses them: Tab and Shift+Tab never leave the dialog on any step
// (the Listen button behind it would start listening on Space), and Escape skips setup.
test("the wizard keeps the keyboard focus; Escape skips setup", async () => {
  const { page, context, problems } = await open();
  await dialog(page).getByText("Pick a speech model").waitFor();
  const inside = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
  for (let step = 0; step < 5; step++) {
    for (const key of ["Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      assert.equal(await inside(), true, `${key} on step ${step} left the dialog for ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80))}`);
    }
    if (step < 4) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
  }
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  assert.equal((await saved(page)).at(-1).onboarded, true);
  assert.equal((await calls(page, "start_listening")).length, 0);
  assert.deepEqual(problems, []);
  await context.close();
});

// A hotkey the back end stores but cannot register: the reason shows under the field and says
// that the rest was saved; the hotkey still registered goes back into the field and the settings,
// and the Ready step names it. When that one cannot be registered either, the Ready step names
// none. At the window's first size and at its smallest, neither the reason nor a notice of the
// window covers Continue.
test("a hotkey that cannot be registered: the true message, and the Ready step shows the hotkey that works", async () => {
  const INVALID = 'invalid hotkey "banana": unknown key name "banana"';
  const TAKEN = 'could not register "Ctrl+Alt+G": the key combination is already taken by another application';
  const cases = [
    { stored: "Ctrl+Alt+D", refused: { banana: INVALID }, kept: "Ctrl+Alt+D",
      note: '"banana" is not a valid hotkey (unknown key name "banana"). Dictation keeps Ctrl+Alt+D; the other settings were saved.',
      ready: /or hold Ctrl\+Alt\+D in any app/, size: { width: 1100, height: 720 } },
    { stored: "Ctrl+Alt+G", refused: { banana: INVALID, "Ctrl+Alt+G": TAKEN }, kept: "Ctrl+Alt+G",
      note: 'The hotkey "Ctrl+Alt+G" could not be registered (the key combination is already taken by another application). No dictation hotkey is registered; the other settings were saved.',
      ready: /Dictation has no working hotkey yet: go Back to choose one\./, size: { width: 840, height: 560 } },
  ];
  for (const c of cases) {
    const { page, context, problems } = await open({ get_settings: { value: { hotkey: c.stored } } });
    await page.setViewportSize(c.size);
    await refuseHotkeys(page, c.refused);
    await dialog(page).getByText("Pick a speech model").waitFor();
    for (let step = 0; step < 3; step++) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
    await dialog(page).getByLabel("Dictation hotkey").fill("banana");
    await dialog(page).getByLabel("Dictation hotkey").press("Tab");
    await dialog(page).getByRole("alert").getByText(c.note, { exact: true }).waitFor();
    assert.equal(await dialog(page).getByLabel("Dictation hotkey").inputValue(), c.kept);
    assert.equal((await saved(page)).at(-1).hotkey, c.kept);
    await fire(page, "stt:notice", { message: "The microphone stopped." });
    await dialog(page).getByRole("status").getByText("The microphone stopped.").waitFor();
    assert.equal(await page.locator(".toast").count(), 0);
    const uncovered = await dialog(page).locator(".bottom .gold").evaluate((b) => {
      const r = b.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
    });
    assert.equal(uncovered, true, "Continue is covered");
    await dialog(page).getByRole("button", { name: "Continue" }).click();
    assert.match(await dialog(page).locator(".ready-row").first().innerText(), c.ready);
    assert.deepEqual(problems.filter((p) => !p.includes("hotkey")), []);
    await context.close();
  }
});

// The stored hotkey refused when the back end started: the Hotkey step and the Ready step say
// that none is registered, and why.
test("a hotkey refused at start: the Hotkey and Ready steps say none is registered and why", async () => {
  const note = '"K" is not a valid hotkey (a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application). No dictation hotkey is registered.';
  const { page, context } = await open({
    get_settings: { value: { hotkey: "K" } },
    hotkey_status: { value: { hotkey: null, refusal: 'invalid hotkey "K": a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application' } },
  });
  await dialog(page).getByText("Pick a speech model").waitFor();
  for (let step = 0; step < 3; step++) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
  await dialog(page).getByRole("alert").getByText(note, { exact: true }).waitFor();
  await dialog(page).getByRole("button", { name: "Continue" }).click();
  const ready = dialog(page).locator(".ready-row").first();
  assert.match(await ready.innerText(), /Dictation has no working hotkey yet: go Back to choose one\./);
  await ready.getByRole("alert").getByText(note, { exact: true }).waitFor();
  await context.close();
});

// The gold button stays at one place from step to step, and each switch row reads as the
// Ready step's do: its words first, the switch at the right.
test("Continue keeps its place on every step; switch rows put the switch after their words", async () => {
  const { page, context } = await open({
    ai_status: { value: { engine: true, translate: true, assistant: false, translateModel: true, translateBetterModel: false, assistantModel: false } },
  });
  await dialog(page).getByText("Pick a speech model").waitFor();
  const tops = [];
  for (let step = 0; step < 5; step++) {
    if (step === 2) await dialog(page).getByLabel("Translate the transcript into").selectOption("de");
    tops.push(await dialog(page).locator(".bottom .gold").evaluate((b) => b.getBoundingClientRect().top));
    const backwards = await dialog(page).locator(".switch-line").evaluateAll((rows) =>
      rows.filter((r) => {
        const words = document.createRange();
        words.selectNodeContents([...r.childNodes].find((n) => n.nodeName !== "INPUT" && n.textContent.trim()));
        return r.querySelector("input").getBoundingClientRect().left < words.getBoundingClientRect().left;
      }).map((r) => r.innerText));
    assert.deepEqual(backwards, [], `step ${step}`);
    if (step < 4) await dialog(page).getByRole("button", { name: /^(Continue|Skip for now)$/ }).click();
  }
  assert.deepEqual(new Set(tops).size, 1, `the button's top per step: ${tops}`);
  await context.close();
});
