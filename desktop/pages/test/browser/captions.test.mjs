// The Captions view and the caption feed to the overlay window.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, emits, eventually, fire, openPage, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser();
const LIBRARY = { library_start_session: { value: 11 }, library_add_line: { value: 21 }, library_end_session: { value: true } };

async function open(scenario = {}) {
  const opened = await openPage(shared.browser, shared.server, { scenario: { ...LIBRARY, ...scenario } });
  await opened.page.locator(".status-line").waitFor();
  await eventually(async () => assert.equal(await calls(opened.page, "get_settings").then((c) => c.length), 1));
  return opened;
}

const args = async (page, cmd) => (await calls(page, cmd)).map((c) => c.args);
const sent = async (page, event) => (await emits(page, event)).map((m) => [m.target, m.payload]);
const feed = async (page) => (await emits(page, "subtitle:update")).map((m) => m.payload);
// The Listen view shows the text being heard: the page has handled the events before it.
const shown = (page, text) => eventually(async () => assert.equal(await page.locator(".current").textContent().then((t) => t.trim()), text));
const show = async (page) => {
  await fire(page, "overlay:pin", false);
  await fire(page, "overlay:visible", true);
};

test("showing, sizing, unpinning and hiding the captions from the view", async () => {
  const { page, context, problems } = await open({ set_overlay_visible: { value: null }, set_overlay_click_through: { value: null } });
  await page.locator(".nav-item", { hasText: "Captions" }).click();
  const toggle = page.locator(".captions-view .toggle");
  const smaller = page.getByRole("button", { name: "A−" });
  const unpin = page.getByRole("button", { name: "📌 Unpin (make movable)" });
  assert.equal(await toggle.textContent().then((t) => t.trim()), "Show captions");
  assert.equal(await smaller.isDisabled(), true);

  // Two quick presses ask twice: `subtitles` follows the back end's event only.
  await toggle.click();
  await toggle.click();
  assert.deepEqual(await args(page, "set_overlay_visible"), [{ visible: true }, { visible: true }]);
  assert.equal(await toggle.textContent().then((t) => t.trim()), "Show captions");

  await show(page);
  await eventually(async () => assert.equal(await toggle.textContent().then((t) => t.trim()), "Hide captions"));
  assert.equal((await args(page, "set_settings")).at(-1).settings.subtitles, true);
  await smaller.click();
  await page.getByRole("button", { name: "A+" }).click();
  assert.deepEqual(await sent(page, "subtitle:font"), [["overlay", { delta: -2 }], ["overlay", { delta: 2 }]]);

  assert.equal(await unpin.count(), 0);
  await fire(page, "overlay:pin", true);
  assert.equal(await unpin.getAttribute("title"), "Captions are click-through. Click to make them movable again");
  await unpin.click();
  assert.deepEqual(await args(page, "set_overlay_click_through"), [{ enabled: false }]);

  // Hidden from the overlay page's own ✕ while still pinned: the view follows and the setting is stored.
  await fire(page, "overlay:visible", false);
  await eventually(async () => assert.equal(await toggle.textContent().then((t) => t.trim()), "Show captions"));
  assert.equal((await args(page, "set_settings")).at(-1).settings.subtitles, null);
  assert.equal(await smaller.isDisabled(), true);
  assert.equal(await unpin.count(), 0);

  // Showing again makes the overlay take clicks.
  await show(page);
  await eventually(async () => assert.equal(await toggle.textContent().then((t) => t.trim()), "Hide captions"));
  assert.equal(await unpin.count(), 0);
  await page.locator(".cc").click();
  assert.deepEqual((await args(page, "set_overlay_visible")).at(-1), { visible: false });
  assert.deepEqual(problems, []);
  await context.close();
});

test("a refused show leaves the captions off and puts the reason in the footer", async () => {
  const { page, context } = await open({
    get_status: { value: { state: "error", message: "engine failed" } },
    set_overlay_visible: { error: "overlay window missing" },
  });
  await page.locator(".nav-item", { hasText: "Captions" }).click();
  await page.locator(".captions-view .toggle").click();
  await eventually(async () => assert.equal(await page.locator(".status-line").textContent(), "overlay window missing"));
  assert.equal(await page.locator(".captions-view .toggle").textContent().then((t) => t.trim()), "Show captions");
  assert.deepEqual(await args(page, "set_settings"), []);
  await context.close();
});

test("the caption feed: nothing while off, the whole state at once when switched on, then every change", async () => {
  const { page, context } = await open({
    get_settings: { value: { onboarded: true, translateLang: "de" } },
    ai_status: { value: { engine: true, translate: true, assistant: false, translateModel: true, translateBetterModel: false, assistantModel: false } },
    llm_translate: { value: null },
  });
  await fire(page, "session:start", { kind: "listen", device: null, sessionId: 4 });
  await fire(page, "stt:status", { state: "listening", message: null });
  await fire(page, "stt:text", { text: "First line.", eou: true, seq: 0 });
  await fire(page, "stt:text", { text: "Being", eou: false, seq: 1 });
  await shown(page, "Being");
  assert.deepEqual(await feed(page), []);

  await show(page);
  await eventually(async () =>
    assert.deepEqual(await sent(page, "subtitle:update"), [["overlay", { current: "Being", line: "First line.", translation: null, translate: true }]]),
  );
  await fire(page, "stt:text", { text: " said", eou: false, seq: 2 });
  await eventually(async () => assert.equal((await feed(page)).at(-1).current, "Being said"));
  await fire(page, "stt:text", { text: " now.", eou: true, seq: 3 });
  await eventually(async () => assert.deepEqual((await feed(page)).at(-1), { current: "", line: "Being said now.", translation: null, translate: true }));
  await fire(page, "llm:translated", { id: 1, ok: true, text: "Jetzt gesagt.", error: null, ms: 40 });
  await eventually(async () => assert.equal((await feed(page)).at(-1).translation, "Jetzt gesagt."));

  // Switching off sends no emptying update, and nothing follows while off.
  const before = (await feed(page)).length;
  await fire(page, "overlay:visible", false);
  await fire(page, "stt:text", { text: "Unseen", eou: false, seq: 4 });
  await shown(page, "Unseen");
  assert.equal((await feed(page)).length, before);
  await context.close();
});

test("switching the captions on during a partial VibeVoice chunk sends its turns with their speakers", async () => {
  const { page, context } = await open({
    list_models: { value: [{ quant: "vibevoice", sizeMb: 900, installed: true, path: "/m/vibevoice-manifest.json", active: true }] },
  });
  await fire(page, "session:start", { kind: "listen", device: null, sessionId: 9 });
  await fire(page, "stt:status", { state: "listening", message: null });
  const chunk = (partial, turns) => ({ seq: 0, epoch: 0, start: 0, end: 2, text: "", turns, partial, timing_quality: "exact" });
  await fire(page, "stt:vibevoice", { sessionId: 9, chunk: chunk(false, [{ speaker: 1, text: "Done here." }]) });
  await fire(page, "stt:vibevoice", { sessionId: 9, chunk: chunk(true, [{ speaker: 0, text: "Hi there." }, { speaker: null, text: "Yes?" }]) });
  await shown(page, "Speaker 1Hi there.Yes?");
  await show(page);
  await eventually(async () =>
    assert.deepEqual(await feed(page), [{ current: "Speaker 1: Hi there. Yes?", line: "Speaker 2: Done here.", translation: null, translate: false }]),
  );
  await context.close();
});
