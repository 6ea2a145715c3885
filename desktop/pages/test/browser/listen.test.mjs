// The Listen view and its session bookkeeping, driven by scripted back-end events.
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";
import { answer, calls, fire, openPage, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser();
const openWith = (options) => openPage(shared.browser, shared.server, options);

// Retries a check until it passes; replies and renders settle between browser tasks.
async function eventually(check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await sleep(20);
    }
  }
}

const LIBRARY = {
  library_start_session: { value: 11 },
  library_add_line: { value: 21 },
  library_end_session: { value: true },
  library_set_speaker: { value: null },
};

async function open(scenario = {}, options = {}) {
  const opened = await openWith({ ...options, clock: true, scenario: { ...LIBRARY, ...scenario } });
  await eventually(async () => assert.equal(await opened.page.locator(".status-line").textContent(), "Ready"));
  // From here on the page's time moves only when a test says so.
  await opened.page.clock.pauseAt(new Date("2026-06-01T10:01:00Z"));
  return opened;
}

const args = async (page, cmd) => (await calls(page, cmd)).map((c) => c.args);
// The text of each line, without its speaker chips.
const lineTexts = (page) =>
  page.locator(".line .text").evaluateAll((els) => els.map((e) => [...e.querySelectorAll(".run")].map((r) => r.textContent).join("")));
const chips = (page) => page.locator(".line .chip").allTextContents();
const text = (page, selector) => page.locator(selector).textContent();
const piece = (page, t, seq, eou = false) => fire(page, "stt:text", { text: t, eou, seq });
const runFor = (page, ms) => page.clock.runFor(ms);

test("a listen session: lines commit at the end of an utterance and after a pause, and are stored", async () => {
  const { page, context, problems } = await open();
  const start = await page.evaluate(() => Date.now());
  await fire(page, "session:start", { kind: "listen", device: "mic-1", sessionId: 1 });
  await fire(page, "stt:status", { state: "listening", message: null });
  assert.deepEqual(await args(page, "library_start_session"), [{ kind: "listen", source: "USB Mic" }]);
  await eventually(async () => assert.equal(await text(page, ".main-button"), "■ Stop"));
  assert.equal(await page.locator(".listening-chip").count(), 1);
  assert.equal(await page.locator("select[title='Microphone or system audio']").isDisabled(), true);

  await piece(page, "Hello", 0);
  await runFor(page, 500);
  await piece(page, " world", 1, true);
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["Hello world"]));
  await eventually(async () =>
    assert.deepEqual(await args(page, "library_add_line"), [
      { session: 11, at: start, speaker: null, epoch: null, startSec: null, endSec: null, text: "Hello world" },
    ]),
  );

  // A pause: the wait restarts with every piece.
  await piece(page, " How are", 2);
  await eventually(async () => assert.equal(await text(page, ".current"), " How are"));
  await runFor(page, 1500);
  await piece(page, " you", 3);
  await runFor(page, 1999);
  assert.deepEqual(await lineTexts(page), ["Hello world"]);
  await runFor(page, 1);
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["Hello world", " How are you"]));
  assert.equal(await text(page, ".session-time"), "0:04");
  assert.equal((await args(page, "library_add_line"))[1].text, "How are you");
  assert.equal(await page.locator(".current").count(), 0);
  assert.equal(await text(page, ".session-words"), "5");
  assert.equal(await text(page, ".session-source"), "USB Mic");

  // Stopped with a sentence still open: the tail after the stop joins it, "ready" ends the session.
  await piece(page, "Last words", 4);
  await runFor(page, 1000);
  await fire(page, "session:stop", null);
  await piece(page, " here", 5);
  await fire(page, "stt:status", { state: "ready", message: null });
  await eventually(async () => assert.equal((await args(page, "library_add_line"))[2]?.text, "Last words here"));
  assert.deepEqual(await args(page, "library_end_session"), [{ session: 11, durationMs: 5000, words: 8 }]);
  assert.equal(await text(page, ".session-time"), "0:05");
  await runFor(page, 5000);
  assert.equal((await calls(page, "library_end_session")).length, 1, "the end is sent once");
  assert.equal(await text(page, ".main-button"), "● Listen");
  assert.deepEqual(problems, []);
  await context.close();
});

test("the session ends 4000 ms after the stop; late text is shown but no longer stored", async () => {
  const { page, context } = await open();
  await fire(page, "session:start", { kind: "listen", device: "sys:", sessionId: 1 });
  await piece(page, "Open words", 0);
  await fire(page, "session:stop", null);
  await runFor(page, 3999);
  assert.equal((await calls(page, "library_end_session")).length, 0);
  await runFor(page, 1);
  await eventually(async () => assert.deepEqual(await args(page, "library_end_session"), [{ session: 11, durationMs: 0, words: 2 }]));
  assert.equal(await text(page, ".session-source"), "System audio");
  await piece(page, "late", 1, true);
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["Open words", "late"]));
  assert.equal((await calls(page, "library_add_line")).length, 1);
  await context.close();
});

test("two sessions in a row: lines wait for their own session id, speakers stay with their session", async () => {
  const { page, context } = await open({
    library_start_session: { deferred: true },
    library_add_line: { deferred: true },
  });
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  await fire(page, "stt:status", { state: "listening", message: null });
  await answer(page, "library_start_session", true, 1);
  await piece(page, "First session", 0, true);
  await eventually(async () => assert.equal((await args(page, "library_add_line"))[0]?.session, 1));
  await answer(page, "library_add_line", true, 101);
  await fire(page, "stt:speaker", { seq: 0, speaker: 1 });
  await eventually(async () => assert.deepEqual(await args(page, "library_set_speaker"), [{ line: 101, speaker: 1 }]));
  await fire(page, "session:stop", null);
  await fire(page, "stt:status", { state: "ready", message: null });

  // The next session's start is not answered yet: its first line waits.
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 2 });
  await fire(page, "stt:status", { state: "listening", message: null });
  await piece(page, "Second session", 0, true);
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["First session", "Second session"]));
  assert.equal((await calls(page, "library_add_line")).length, 1);
  // Stopped and ended before the id arrives: the end waits too, behind the line.
  await fire(page, "session:stop", null);
  await runFor(page, 4000);
  assert.equal((await calls(page, "library_end_session")).length, 1);
  await answer(page, "library_start_session", true, 2);
  await eventually(async () => assert.equal((await args(page, "library_end_session")).length, 2));
  const sent = (await calls(page)).filter((c) => c.cmd?.startsWith("library_")).map((c) => [c.cmd, c.args.session]);
  assert.deepEqual(sent.slice(-2), [["library_add_line", 2], ["library_end_session", 2]]);
  await answer(page, "library_add_line", true, 102);

  // The new session's seq 0 is its own line, never the first session's.
  await fire(page, "stt:speaker", { seq: 0, speaker: 0 });
  await eventually(async () =>
    assert.deepEqual(await chips(page), ["Speaker 2", "Speaker 1"]),
  );
  assert.deepEqual(await args(page, "library_set_speaker"), [{ line: 101, speaker: 1 }, { line: 102, speaker: 0 }]);
  // The legend lists the running session's speakers.
  assert.deepEqual(await page.locator(".legend input").evaluateAll((els) => els.map((e) => e.placeholder)), ["Speaker 1"]);
  await context.close();
});

test("speakers: shown at once, stored once per stored line, a divided piece colours both lines", async () => {
  const { page, context } = await open({ library_add_line: { deferred: true } });
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  // A long piece is cut at its last blank before 420; the rest stays current, the same seq on both.
  await piece(page, "word ".repeat(90), 0);
  await fire(page, "stt:speaker", { seq: 0, speaker: 2 });
  await eventually(async () => assert.equal(await page.locator(".line .chip").count(), 1));
  await piece(page, "", 1, true);
  await eventually(async () => assert.equal((await calls(page, "library_add_line")).length, 2));
  // Known before the line was stored: written as soon as the line has its id.
  assert.equal((await calls(page, "library_set_speaker")).length, 0);
  await answer(page, "library_add_line", true, 201);
  await answer(page, "library_add_line", true, 202);
  await eventually(async () => assert.deepEqual(await args(page, "library_set_speaker"), [{ line: 201, speaker: 2 }]));
  await fire(page, "stt:speaker", { seq: 0, speaker: 3 });
  await fire(page, "stt:speaker", { seq: 0, speaker: 1 });
  await eventually(async () => assert.deepEqual(await chips(page), ["Speaker 2", "Speaker 2"]));
  // Only the first line with the seq is written, and its stored speaker never changes.
  assert.deepEqual(await args(page, "library_set_speaker"), [{ line: 201, speaker: 2 }]);

  // Renamed in the legend, the name applies everywhere at once.
  await page.locator(".legend input").fill("Ana");
  assert.deepEqual(await chips(page), ["Ana", "Ana"]);
  await context.close();
});

test("a failed library start: lines are shown but not stored, and no end is sent", async () => {
  const { page, context } = await open({ library_start_session: { error: "database is locked" } });
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  await piece(page, "Not stored", 0, true);
  await fire(page, "session:stop", null);
  await runFor(page, 4000);
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["Not stored"]));
  assert.equal((await calls(page, "library_add_line")).length, 0);
  assert.equal((await calls(page, "library_end_session")).length, 0);
  await context.close();
});

test("dictation is stored as one line dated at the session start; an empty one only ends", async () => {
  const { page, context } = await open({ library_start_session: { value: 31 }, library_add_line: { deferred: true } });
  const start = await page.evaluate(() => Date.now());
  await fire(page, "session:start", { kind: "dictation", device: "", sessionId: 1 });
  await fire(page, "stt:status", { state: "listening", message: null });
  assert.deepEqual(await args(page, "library_start_session"), [{ kind: "dictation", source: "Dictation" }]);
  await piece(page, " Dear team,", 0);
  await piece(page, " thanks ", 1, true);
  await runFor(page, 3000);
  await fire(page, "session:stop", null);
  await runFor(page, 4000);
  assert.deepEqual(await args(page, "library_add_line"), [{ session: 31, at: start, speaker: null, text: "Dear team, thanks" }]);
  // The end waits for the line to be added.
  assert.equal((await calls(page, "library_end_session")).length, 0);
  await answer(page, "library_add_line", false, "disk full");
  await eventually(async () => assert.deepEqual(await args(page, "library_end_session"), [{ session: 31, durationMs: 3000, words: 3 }]));
  assert.equal(await page.locator(".line").count(), 0, "dictation does not reach the transcript");
  assert.equal(await text(page, ".session-source"), "Dictation");

  await fire(page, "session:start", { kind: "dictation", device: "", sessionId: 2 });
  await fire(page, "session:stop", null);
  await fire(page, "stt:status", { state: "ready", message: null });
  await eventually(async () => assert.deepEqual((await args(page, "library_end_session"))[1], { session: 31, durationMs: 0, words: 0 }));
  assert.equal((await calls(page, "library_add_line")).length, 1);
  await context.close();
});

test("VibeVoice: partial chunks show, final turns become lines, the session ends when the engine finishes", async () => {
  const { page, context } = await open({
    list_models: { value: [{ quant: "vibevoice", sizeMb: 1, installed: true, path: "/m", active: true, other: { name: "VibeVoice", languages: ["en", "de"] } }] },
  });
  assert.deepEqual(
    await page.locator("select[title='Language'] option").allTextContents(),
    ["Detect language"],
  );
  await eventually(async () => assert.equal(await page.locator("h3", { hasText: "VibeVoice speakers" }).count(), 1));
  const start = await page.evaluate(() => Date.now());
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 7 });
  const chunk = (partial, turns, epoch = 1) => ({ seq: 0, epoch, start: 2.5, end: 6, turns, partial, timing_quality: "approx" });
  await fire(page, "stt:vibevoice", { sessionId: 8, chunk: chunk(true, [{ speaker: 0, text: "other session" }]) });
  await fire(page, "stt:vibevoice", { sessionId: 7, chunk: chunk(true, [{ speaker: 0, text: "Hi " }, { speaker: 1, text: "there" }]) });
  await eventually(async () => assert.equal(await text(page, ".current"), "Speaker 1Hi Speaker 2there"));
  await fire(page, "stt:vibevoice", {
    sessionId: 7,
    chunk: chunk(false, [{ speaker: 0, text: "Hi all." }, { speaker: 1, text: "  " }, { speaker: 2, text: "Hello." }]),
  });
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["Hi all.", "Hello."]));
  assert.deepEqual(await chips(page), ["Speaker 1", "Speaker 3"]);
  const stored = await args(page, "library_add_line");
  assert.deepEqual(stored.map((a) => [a.at, a.speaker, a.epoch, a.startSec, a.endSec, a.text]), [
    [start + 2500, 0, 1, 2.5, 6, "Hi all."],
    [start + 2500, 2, 1, 2.5, 6, "Hello."],
  ]);
  assert.equal(await page.locator(".section-break").count(), 1);
  assert.equal(await page.locator(".legend").count(), 0);

  // No timer after the stop; a partial still shown at the finish is dropped.
  await fire(page, "session:stop", null);
  await fire(page, "stt:vibevoice", { sessionId: 7, chunk: chunk(true, [{ speaker: 0, text: "cut off" }]) });
  await runFor(page, 10_000);
  assert.equal((await calls(page, "library_end_session")).length, 0);
  await fire(page, "vibevoice:finished", { sessionId: 7 });
  await eventually(async () => assert.deepEqual(await args(page, "library_end_session"), [{ session: 11, durationMs: 0, words: 3 }]));
  assert.equal(await page.locator(".current").count(), 0);
  assert.equal((await calls(page, "library_add_line")).length, 2);
  await context.close();
});

test("copy, copy all and clear; a cleared session goes on storing", async () => {
  const { page, context } = await open({ library_add_line: { deferred: true } });
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  await piece(page, " First line ", 0, true);
  await fire(page, "stt:speaker", { seq: 1, speaker: 0 });
  await piece(page, "<b>second</b>", 1, true);
  await piece(page, "open", 2);
  await eventually(async () => assert.equal(await page.locator(".line").count(), 2));
  assert.equal(await page.locator(".line b").count(), 0, "text is never markup");

  await page.locator(".line").nth(1).hover();
  await page.locator(".line").nth(1).getByRole("button", { name: "Copy" }).click();
  const copy = page.locator(".line").nth(1).locator(".actions button");
  await eventually(async () => assert.equal(await copy.textContent(), "Copied"));
  await runFor(page, 1199);
  assert.equal(await copy.textContent(), "Copied");
  await runFor(page, 1);
  await eventually(async () => assert.equal(await copy.textContent(), "Copy"));
  await page.getByRole("button", { name: "Copy all" }).click();
  const clipboard = (await page.evaluate(() => window.__mockCalls.filter((m) => m.kind === "clipboard"))).map((m) => m.text);
  assert.deepEqual(clipboard, ["<b>second</b>", "First line\nSpeaker 1: <b>second</b>\nopen"]);

  await page.getByRole("button", { name: "Clear" }).click();
  assert.equal(await page.locator(".line").count(), 0);
  assert.equal(await page.locator(".current").count(), 0);
  assert.equal(await page.locator(".transcript-footer").count(), 0);
  // Answers for lines that are gone attach to nothing.
  await answer(page, "library_add_line", true, 1);
  await answer(page, "library_add_line", true, 2);
  await piece(page, "after clear", 3, true);
  await eventually(async () => assert.equal((await args(page, "library_add_line"))[2]?.session, 11));
  await answer(page, "library_add_line", true, 3);
  await fire(page, "stt:speaker", { seq: 1, speaker: 1 });
  await fire(page, "stt:speaker", { seq: 3, speaker: 1 });
  await eventually(async () => assert.deepEqual(await args(page, "library_set_speaker"), [{ line: 3, speaker: 1 }]));
  await context.close();
});

test("leading marks join the shown line, which keeps its library id", async () => {
  const { page, context } = await open();
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  await piece(page, "Hello world", 0, true);
  await eventually(async () => assert.equal((await calls(page, "library_add_line")).length, 1));
  await piece(page, ". How are you", 1);
  await eventually(async () => assert.deepEqual(await lineTexts(page), ["Hello world."]));
  assert.equal(await text(page, ".current"), "How are you");
  await fire(page, "stt:speaker", { seq: 0, speaker: 0 });
  await eventually(async () => assert.deepEqual(await args(page, "library_set_speaker"), [{ line: 21, speaker: 0 }]));
  assert.equal((await args(page, "library_add_line"))[0].text, "Hello world");
  await context.close();
});

test("the transcript keeps its end in view", async () => {
  const { page, context } = await open();
  for (let i = 0; i < 40; i++) await piece(page, `Line ${i}`, i, true);
  await piece(page, "still talking", 40);
  await eventually(async () => {
    const { top, height, client } = await page.locator(".transcript").evaluate((e) => ({ top: e.scrollTop, height: e.scrollHeight, client: e.clientHeight }));
    assert.ok(height > client, "the transcript overflows");
    assert.ok(top + client >= height - 1, `scrolled to ${top} of ${height}`);
  });
  await context.close();
});

test("toolbar: button states, the live hint, device and language, the level meter", async () => {
  const { page, context } = await open({ speech_live_allowed: { value: false }, start_listening: { error: "audio device did not start within 5s" } });
  await eventually(async () => assert.equal(await page.locator(".live-hint").count(), 1));
  assert.equal(await page.locator(".main-button").isDisabled(), true);

  await fire(page, "vibevoice:hardware", { liveAllowed: true });
  await eventually(async () => assert.equal(await page.locator(".main-button").isDisabled(), false));
  assert.equal(await page.locator(".live-hint").count(), 0);
  await page.locator("select[title='Microphone or system audio']").selectOption("mic-1");
  await page.locator("select[title='Language']").selectOption("de-DE");
  await eventually(async () => assert.equal((await calls(page, "set_settings")).length, 2));
  const saved = (await args(page, "set_settings"))[1].settings;
  assert.deepEqual([saved.device, saved.lang], ["mic-1", "de-DE"]);
  await page.locator(".main-button").click();
  await eventually(async () => assert.deepEqual(await args(page, "start_listening"), [{ device: "mic-1", lang: "de-DE" }]));

  await fire(page, "stt:status", { state: "loading", message: null });
  await eventually(async () => assert.equal(await text(page, ".main-button"), "Loading model…"));
  assert.equal(await page.locator(".main-button").isDisabled(), true);
  assert.equal(await text(page, ".empty p"), "Loading the speech model…");
  await fire(page, "stt:status", { state: "listening", message: null });
  await fire(page, "stt:level", { peak: 0.25 });
  await eventually(async () => assert.equal(await page.locator(".fill").getAttribute("style"), "width: 65%;"));
  assert.equal(await text(page, ".empty p"), "Listening. Start talking.");
  await context.close();
});

test("a single-language model shows its name; before the first model the hint offers the download", async () => {
  const single = await openWith({
    scenario: { list_models: { value: [{ quant: "english", sizeMb: 600, installed: true, path: "/m", active: true, other: { name: "English only", languages: ["en"] } }] } },
  });
  await single.page.getByText("English only").waitFor();
  assert.equal(await single.page.locator(".model-lang").getAttribute("title"), "Language selected by this model");
  assert.equal(await single.page.locator("select[title='Language']").count(), 0);
  await single.context.close();

  const first = await openWith({
    commandsToCome: [],
    scenario: {
      get_status: { value: { state: "error", message: "no model" } },
      speech_live_allowed: { value: false },
      list_models: { value: [{ quant: "q8_0", sizeMb: 938, installed: false, path: "", active: false }] },
    },
  });
  await first.page.getByText("Press Listen and Velloran downloads its speech model (~940 MB) automatically on first use.").waitFor();
  assert.equal(await first.page.locator(".main-button").isDisabled(), false);
  assert.equal(await first.page.locator(".live-hint").count(), 0);
  await first.context.close();
});

test("an engine library that does not load is told, offers no download, and Listen loads it again", async () => {
  const dll = "/opt/velloran/resources/libparakeet.so";
  const loader = `failed to load ${dll}: ${dll}: cannot open shared object file: No such file or directory`;
  const { page, context, problems } = await openWith({
    commandsToCome: [],
    scenario: {
      get_status: { value: { state: "error", message: loader } },
      speech_live_allowed: { value: false },
      engine_info: { value: { dll, model: "/opt/velloran/resources/speech-model.gguf", failure: { text: loader, library: true } } },
      list_models: { value: [{ quant: "q8_0", sizeMb: 938, installed: false, path: null, active: false }] },
      start_listening: { errorTimes: 1, error: loader, value: null },
    },
  });
  const line = "The speech engine (libparakeet.so) could not be loaded";
  const status = page.locator(".status-line.error", { hasText: line });
  await status.waitFor();
  assert.equal(await status.getAttribute("title"), loader);
  const failure = page.locator(".engine-failure");
  assert.equal(await failure.locator("p").first().textContent(), "Velloran cannot listen: its speech engine, libparakeet.so, could not be loaded.");
  assert.equal(await failure.locator(".hint").textContent(), `Put the file back at ${dll}, then press Listen.`);
  await failure.getByText("Details").click();
  await failure.getByText(loader).waitFor();
  assert.equal(await page.getByText(/downloads its speech model/i).count(), 0);
  assert.equal(await page.locator(".live-hint").count(), 0);

  // Listen asks the back end, which loads the engine again; still missing, the toast says so.
  const button = page.locator(".main-button");
  assert.equal(await button.isDisabled(), false);
  await button.click();
  await fire(page, "stt:status", { state: "loading", message: null });
  await fire(page, "stt:status", { state: "error", message: loader });
  await page.locator(".toast-text", { hasText: `${line}. Put the file back at ${dll}, then press Listen.` }).waitFor();
  // Back in place: the engine loads and the session starts.
  await button.click();
  await eventually(async () => assert.equal((await calls(page, "start_listening")).length, 2));
  assert.equal((await calls(page, "download_model")).length, 0);
  await fire(page, "stt:status", { state: "loading", message: null });
  await fire(page, "stt:status", { state: "ready", message: null });
  await fire(page, "stt:status", { state: "listening", message: null });
  await page.locator(".status-line", { hasText: "Listening" }).waitFor();
  assert.equal(await failure.count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a first download that cannot start shows its failure in the Listen view and the footer", async () => {
  const refusal = "could not determine the local data folder";
  const { page, context } = await openWith({
    commandsToCome: [],
    scenario: {
      get_status: { value: { state: "error", message: "failed to load model /m/speech-model.gguf" } },
      speech_live_allowed: { value: false },
      engine_info: { value: { dll: "/e/libparakeet.so", model: "/m/speech-model.gguf", failure: { text: "failed to load model /m/speech-model.gguf", library: false } } },
      list_models: { value: [{ quant: "q8_0", sizeMb: 938, installed: false, path: null, active: false }] },
      download_model: { error: refusal },
    },
  });
  await page.locator(".status-line", { hasText: "Press Listen To Download The Speech Model" }).waitFor();
  await page.locator(".main-button").click();
  await page.locator(".empty .hint.failed", { hasText: refusal }).waitFor();
  await page.locator(".status-line.error", { hasText: refusal }).waitFor();
  assert.deepEqual((await calls(page, "download_model")).map((c) => c.args), [{ quant: "q8_0" }]);
  await context.close();
});

test("the Speakers card switches speaker labels and offers the speaker model", async () => {
  const { page, context } = await open({ diar_info: { value: { available: false, upgrade: false, downloadMb: 471 } } }, { commandsToCome: [] });
  const heading = page.locator(".card-heading");
  assert.equal(await heading.getAttribute("title"), "Turn speaker detection on");
  await heading.click();
  await eventually(async () => assert.equal((await args(page, "set_settings")).at(-1)?.settings.speakerLabels, true));
  await page.getByText("Telling voices apart needs a one-time download.").waitFor();
  assert.equal(await text(page, ".speakers-card button:not(.card-heading)"), "Download speaker model (471 MB)");
  assert.equal(await heading.getAttribute("title"), "Turn speaker detection off");
  await context.close();

  const ready = await open({ get_settings: { value: { onboarded: true, speakerLabels: true } }, diar_info: { value: { available: true, upgrade: true, downloadMb: 102 } } }, { commandsToCome: [] });
  await ready.page.getByText("Voices get told apart and labeled. Labels appear a few seconds behind the speech. Takes effect when you start listening.").waitFor();
  await ready.page.getByRole("button", { name: "Download (102 MB)" }).waitFor();
  await ready.context.close();
});

test("a long unbroken token wraps: the transcript keeps its width and Copy stays in view", async () => {
  const { page, context } = await open();
  const token = `https://example.com/${"a".repeat(380)}`;
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  await piece(page, token, 0, true);
  await piece(page, `and ${token}`, 1);
  await eventually(async () => assert.equal(await page.locator(".line").count(), 1));
  await page.locator(".current").waitFor();
  const transcript = page.locator(".transcript");
  const [scrollWidth, clientWidth] = await transcript.evaluate((e) => [e.scrollWidth, e.clientWidth]);
  assert.equal(scrollWidth, clientWidth);
  await page.locator(".line").hover();
  const copy = await page.locator(".line").getByRole("button", { name: "Copy" }).boundingBox();
  const box = await transcript.boundingBox();
  assert.ok(copy.x + copy.width <= box.x + box.width, "Copy inside the transcript");
  await context.close();
});

// At the smallest window, with every line button there is (Copy, Translate, Explain): the text
// of a line runs to the line's end while the buttons are hidden, so captions do not wrap every
// few words; hovering the line shows its buttons over the end of its first row, inside the line.
test("at the smallest window the line's text gets the line's width; its buttons show on hover", async () => {
  const { page, context } = await open({
    ai_status: { value: { engine: true, translate: true, assistant: true, translateModel: true, translateBetterModel: false, assistantModel: true } },
  });
  await page.setViewportSize({ width: 840, height: 560 });
  await fire(page, "session:start", { kind: "listen", device: "", sessionId: 1 });
  await piece(page, "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen", 0, true);
  await eventually(async () => assert.equal(await page.locator(".line").count(), 1));
  const line = page.locator(".line");
  await eventually(async () => assert.equal(await line.getByRole("button").count(), 3));
  const room = await line.evaluate((l) => {
    const text = l.querySelector(".text").getBoundingClientRect();
    const box = l.getBoundingClientRect();
    return { textRight: text.right, lineContentRight: box.right - parseFloat(getComputedStyle(l).paddingRight) };
  });
  assert.ok(room.textRight >= room.lineContentRight - 1, `the text ends ${room.lineContentRight - room.textRight} px before the line's end`);
  await line.hover();
  const shown = await line.locator(".actions").evaluate((a) => {
    const r = a.getBoundingClientRect();
    const l = a.closest(".line").getBoundingClientRect();
    return { opacity: getComputedStyle(a).opacity, inside: r.left >= l.left && r.right <= l.right && r.top >= l.top && r.bottom <= l.bottom };
  });
  assert.deepEqual(shown, { opacity: "1", inside: true });
  await context.close();
});

test("controls whose command the back end lacks are hidden, and Listen before the first model starts listening", async () => {
  const noModel = {
    get_status: { value: { state: "error", message: "no model" } },
    list_models: { value: [{ quant: "q8_0", sizeMb: 938, installed: false, path: "", active: false }] },
    start_listening: { error: "no speech model is installed" },
    diar_info: { value: { available: false, upgrade: false, downloadMb: 471 } },
    get_settings: { value: { onboarded: true, speakerLabels: true } },
  };
  const { page, context } = await openWith({ scenario: noModel, commandsToCome: ["download_model"] });
  await page.locator(".status-line", { hasText: "no model" }).waitFor();
  await page.locator(".card-heading").waitFor();
  assert.equal(await page.getByText("Telling voices apart needs a one-time download.").count(), 0);
  assert.equal(await page.locator(".speakers-card button:not(.card-heading)").count(), 0);
  assert.equal(await page.getByText(/downloads its speech model/).count(), 0);
  await page.locator(".main-button").click();
  await eventually(async () => assert.equal((await calls(page, "start_listening")).length, 1));
  await page.locator(".toast-text", { hasText: "no speech model is installed" }).waitFor();
  await context.close();
});
