// The Settings view's model sections and the download queue, against a back end that has the
// model commands.
import assert from "node:assert/strict";
import { test } from "node:test";
import { answer, calls, eventually, fire, openPage, sharedBrowser } from "./harness.mjs";

const env = sharedBrowser();

const NO_AI = { engine: false, translate: false, assistant: false, translateModel: false, translateBetterModel: false, assistantModel: false };
const entry = (quant, sizeMb, installed = false, extra = {}) =>
  ({ quant, sizeMb, installed, path: installed ? `/models/${quant}` : null, active: false, downloadAvailable: true, ...extra });
const other = (id, name, extra = {}) => ({
  id, name, description: `${name} model.`, languages: [], engine: "whisper-ggml", file: `${id}.bin`, r2Base: "",
  estimatedSizeMb: 0, files: [], ...extra,
});
const aiModels = (installed = []) =>
  [["aiengine", 23], ["translate", 1081], ["translate-better", 4411], ["assistant", 2963], ["tts-basic", 11], ["tts-hq", 140]]
    .map(([quant, size]) => entry(quant, size, installed.includes(quant)));

// q8_0 in use; the extra models: VibeVoice, one not downloadable yet, one of exactly 1000 MB.
function speechModels({ active = "q8_0", installed = ["q8_0"] } = {}) {
  const model = (quant, size) => ({ ...entry(quant, size, installed.includes(quant)), active: quant === active });
  return [
    model("q8_0", 938), model("q6_k", 816), model("q5_k", 748), model("q4_k", 684), model("f16", 1415), model("tiny", 78),
    { ...model("vibevoice", 2391), other: other("vibevoice", "VibeVoice", { engine: "vibevoice" }) },
    { ...model("japanese", 539), downloadAvailable: false, other: other("japanese", "Japanese", { estimatedSizeMb: 539 }) },
    { ...model("english", 1000), other: other("english", "English", { engine: "parakeet-gguf" }) },
  ];
}

const BACK_END = {
  mcp_info: { value: { exe: null, claudeInstalled: false, claudeConfigured: false, snippet: null } },
  storage_info: { value: { modelsBytes: 2_000_000_000, libraryBytes: 0 } },
  list_models: { value: speechModels() },
  ai_models: { value: aiModels() },
  download_model: { value: null },
  cancel_download: { value: null },
  set_active_model: { value: null },
  llm_unload: { value: null },
};

async function openSettings(scenario = {}, options = {}) {
  const opened = await openPage(env.browser, env.server, { commandsToCome: [], ...options, scenario: { ...BACK_END, ...scenario } });
  await opened.page.getByRole("button", { name: "Settings" }).click();
  await opened.page.getByText("Changes are saved automatically.").waitFor();
  return opened;
}

const downloads = async (page) => (await calls(page, "download_model")).map((c) => c.args.quant);
const row = (page, id) => page.locator(`[data-row="${id}"]`);
const note = (page, text) => page.locator(".note", { hasText: text });
const control = async (page, id) => (await row(page, id).locator(".control").innerText()).trim();

test("a package without the runtime downloads the runtime first and itself next", async () => {
  const { page, context, problems } = await openSettings();
  await row(page, "translate").getByRole("button", { name: "Download" }).click();
  assert.deepEqual(await downloads(page), ["aiengine"]);
  await fire(page, "model:progress", { quant: "aiengine", received: 37, total: 100 });
  await eventually(async () => assert.match(await control(page, "translate"), /^Engine 37%/));
  assert.equal(await row(page, "assistant").getByRole("button", { name: "Download" }).isDisabled(), true);

  await fire(page, "model:done", { quant: "aiengine", path: "/llm/runtime.zip" });
  await note(page, "AI engine installed.").waitFor();
  await eventually(async () => assert.deepEqual(await downloads(page), ["aiengine", "translate"]));
  await fire(page, "model:progress", { quant: "translate", received: 0, total: 0 });
  await eventually(async () => assert.match(await control(page, "translate"), /^…/));
  assert.equal(await row(page, "translate").locator("progress").getAttribute("max"), "1");
  assert.deepEqual(problems, []);
  await context.close();
});

// A failure is shown, in the error colour, beside every row whose download it took down, in
// words a user understands; the page's note at the bottom stays empty.
const ERROR_COLOUR = "rgb(217, 112, 95)";
async function shownFailure(locator, text) {
  const alert = locator.getByRole("alert");
  await alert.getByText(text, { exact: true }).waitFor();
  assert.equal(await alert.evaluate((e) => getComputedStyle(e).color), ERROR_COLOUR);
}

test("a failure or a refused start drops everything that waits, and is shown beside the rows that asked", async () => {
  const { page, context, problems } = await openSettings();
  await row(page, "translate").getByRole("button", { name: "Download" }).click();
  await page.getByText("Other models").click();
  const english = page.locator(".other", { hasText: "English" });
  await english.getByRole("button", { name: "Download" }).click();
  await english.getByRole("button", { name: "Queued" }).waitFor();
  await fire(page, "model:error", {
    quant: "aiengine", message: "downloading llama-runtime.zip: Failed to connect to 127.0.0.1 port 9: Connection refused",
  });
  const unreachable = "Could not reach the model server (Failed to connect to 127.0.0.1 port 9: Connection refused). Check the internet connection and try again.";
  await shownFailure(row(page, "translate"), unreachable);
  await shownFailure(english, unreachable);
  assert.equal(await row(page, "assistant").getByRole("alert").count(), 0);
  assert.equal(await page.locator(".settings-view > .note").count(), 0);
  await eventually(async () => assert.match(await control(page, "translate"), /^Download/));
  await english.getByRole("button", { name: "Download" }).waitFor();
  assert.deepEqual(await downloads(page), ["aiengine"]);

  // A new start clears it; a cancel is no failure.
  await row(page, "assistant").getByRole("button", { name: "Download" }).click();
  await eventually(async () => assert.equal(await page.getByRole("alert").count(), 0));
  await fire(page, "model:error", { quant: "aiengine", message: "download cancelled" });
  await note(page, "download cancelled").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  assert.deepEqual(problems, []);
  await context.close();

  // The back end refuses the runtime's start: the package queued behind it is not left "Queued".
  const refused = await openSettings({ download_model: { error: "a download is already in progress" } });
  await row(refused.page, "translate").getByRole("button", { name: "Download" }).click();
  await shownFailure(row(refused.page, "translate"), "a download is already in progress");
  await eventually(async () => assert.match(await control(refused.page, "translate"), /^Download/));
  assert.deepEqual(await downloads(refused.page), ["aiengine"]);
  await refused.context.close();
});

test("tiers: the slider starts at the model in use; picks switch, wait or are refused", async () => {
  const { page, context } = await openSettings({
    list_models: { value: speechModels({ active: "q6_k", installed: ["q6_k", "q4_k"] }) },
    set_active_model: { error: "stop listening before switching models" },
    get_status: { value: { state: "listening", message: null } },
  });
  const slider = page.getByRole("slider", { name: "Accuracy" });
  await eventually(async () => assert.equal(await slider.inputValue(), "2"));
  assert.match(await row(page, "tier").innerText(), /Great · 816 MB\s+Stop listening to switch models\./);

  await page.locator(".tier-label", { hasText: "Good" }).click();
  await note(page, "stop listening before switching models").waitFor();
  assert.deepEqual((await calls(page, "set_active_model")).map((c) => c.args), [{ quant: "q4_k" }]);
  assert.equal(await slider.inputValue(), "1", "the slider stays at the picked tier");

  // While a download runs a pick only moves the selection.
  await fire(page, "model:progress", { quant: "tts-basic", received: 1, total: 10 });
  await eventually(async () => assert.equal(await slider.isDisabled(), true));
  await page.locator(".tier-label", { hasText: "Best" }).click();
  await page.locator(".tier-label", { hasText: "Great" }).click();
  assert.match(await row(page, "tier").innerText(), /^Great/);
  assert.equal((await calls(page, "set_active_model")).length, 1);
  assert.deepEqual(await downloads(page), []);
  await context.close();
});

test("tiers: with a model of no tier in use no tier is chosen, not Best with Download, until one is picked", async () => {
  // The application's own model runs (no listed model is active); Best is downloaded, Good is not.
  const { page, context } = await openSettings({ list_models: { value: speechModels({ active: null, installed: ["q8_0"] }) } });
  await row(page, "tier").getByText("No tier in use").waitFor();
  assert.equal(await page.locator(".tier-label.selected").count(), 0);
  assert.equal(await row(page, "tier").getByRole("button").count(), 0);
  assert.equal(await page.getByRole("slider", { name: "Accuracy" }).getAttribute("aria-valuetext"), "none");

  await page.locator(".tier-label", { hasText: "Good" }).click();
  assert.match(await row(page, "tier").innerText(), /^Good · 684 MB/);
  assert.equal(await control(page, "tier"), "Download");
  assert.equal(await page.locator(".tier-label.selected").innerText(), "Good");
  assert.deepEqual(await calls(page, "set_active_model"), [], "a tier that is not downloaded only shows its row");
  await page.locator(".tier-label", { hasText: "Best" }).click();
  assert.deepEqual((await calls(page, "set_active_model")).map((c) => c.args), [{ quant: "q8_0" }]);
  await context.close();
});

test("VibeVoice shows its runtime part as its own and is switched to when done", async () => {
  const { page, context } = await openSettings({ get_settings: { value: { onboarded: true, lang: "de-DE" } } });
  await page.getByText("Other models").click();
  await page.getByText("Estimated download: 539 megabytes").waitFor();
  await page.getByText("Download: 1.00 gigabytes").waitFor();
  const vibe = page.locator(".other", { hasText: "VibeVoice" });
  await vibe.getByRole("button", { name: "Download" }).click();
  assert.deepEqual(await downloads(page), ["vibevoice"]);
  await fire(page, "model:progress", { quant: "aiengine", received: 5, total: 10 });
  await vibe.getByRole("progressbar", { name: "Downloading VibeVoice" }).waitFor();
  assert.equal(await control(page, "translate"), "Download");
  await fire(page, "model:progress", { quant: "vibevoice", received: 50, total: 100 });
  await fire(page, "model:done", { quant: "vibevoice", path: "/models/vibevoice/manifest.json" });
  await note(page, "Model downloaded and switched.").waitFor();
  assert.deepEqual((await calls(page, "set_active_model")).map((c) => c.args), [{ quant: "vibevoice" }]);

  await page.getByText("Faster transcription and AI on computers that have one.").click();
  await eventually(async () => assert.equal((await calls(page, "set_settings")).length, 1));
  const saved = (await calls(page, "set_settings"))[0].args.settings;
  assert.deepEqual([saved.lang, saved.modelPath], [null, "/models/vibevoice/manifest.json"]);
  await context.close();
});

test("a downloaded model offers Use, not Download, while the switch to it loads it", async () => {
  const { page, context } = await openSettings({ list_models: { deferred: true }, set_active_model: { deferred: true } });
  let answered = 0;
  const answerLists = async (models) => {
    await eventually(async () => assert.ok((await calls(page, "list_models")).length > answered));
    for (const n = (await calls(page, "list_models")).length; answered < n; answered++)
      await answer(page, "list_models", true, models);
  };
  await answerLists(speechModels());
  await page.getByText("Other models").click();
  const vibe = page.locator(".other", { hasText: "VibeVoice" });
  await vibe.getByRole("button", { name: "Download" }).click();
  await fire(page, "model:progress", { quant: "vibevoice", received: 100, total: 100 });
  await fire(page, "model:done", { quant: "vibevoice", path: "/models/vibevoice/manifest.json" });

  await answerLists(speechModels({ installed: ["q8_0", "vibevoice"] }));
  await eventually(async () => assert.equal((await calls(page, "set_active_model")).length, 1));
  assert.equal((await vibe.locator(".control").innerText()).trim(), "Use");
  await answer(page, "set_active_model", true, null);
  await note(page, "Model downloaded and switched.").waitFor();
  await answerLists(speechModels({ active: "vibevoice", installed: ["q8_0", "vibevoice"] }));
  await eventually(async () => assert.equal((await vibe.locator(".control").innerText()).trim(), "Active"));
  await context.close();
});

test("both translation models: the stored choice is active, the other offers Use", async () => {
  const { page, context } = await openSettings({
    ai_status: { value: { ...NO_AI, engine: true, translate: true, translateModel: true, translateBetterModel: true } },
    ai_models: { value: aiModels(["aiengine", "translate", "translate-better"]) },
  });
  await eventually(async () => assert.equal(await control(page, "translate-better"), "Active"));
  await row(page, "translate").getByRole("button", { name: "Use" }).click();
  await eventually(async () => assert.equal((await calls(page, "llm_unload")).length, 1));
  assert.equal((await calls(page, "set_settings")).at(-1).args.settings.translateModel, "good");
  await context.close();
});

test("after deleting the models every row offers Download again", async () => {
  const { page, context } = await openSettings({
    list_models: { deferred: true },
    ai_models: { deferred: true },
    delete_models: { value: null },
    "dialog:message": { value: true },
  });
  await answer(page, "list_models", true, speechModels({ active: "q8_0", installed: ["q8_0", "vibevoice"] }));
  await answer(page, "ai_models", true, aiModels(["aiengine", "translate", "tts-basic"]));
  await eventually(async () => assert.equal(await control(page, "translate"), "Installed"));
  assert.equal(await control(page, "tier"), "Active");
  await page.getByRole("button", { name: "Delete…" }).click();
  await note(page, "Models deleted.").waitFor();
  await eventually(async () => assert.ok(await answer(page, "list_models", true, speechModels({ installed: [] }))));
  await eventually(async () => assert.ok(await answer(page, "ai_models", true, aiModels(["aiengine"]))));
  await eventually(async () => assert.equal(await control(page, "tier"), "Download"));
  for (const id of ["translate", "tts-basic"]) assert.equal(await control(page, id), "Download");
  await page.getByText("Other models").click();
  await page.locator(".other", { hasText: "VibeVoice" }).getByRole("button", { name: "Download" }).waitFor();
  await context.close();
});

test("no model section shows while the back end lacks the model commands", async () => {
  const { page, context } = await openSettings({}, { commandsToCome: ["download_model", "set_active_model"] });
  await page.getByText("AI agents (MCP)").waitFor();
  for (const heading of ["Speech model", "AI models", "Spoken translation voices"])
    assert.equal(await page.getByRole("heading", { name: heading }).count(), 0, heading);
  await context.close();
});
