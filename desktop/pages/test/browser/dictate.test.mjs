// The Dictate view: its six settings, saved on every committed change, and the indicator preview.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, eventually, fire, openPage, refuseHotkeys, sharedBrowser } from "./harness.mjs";

const shared = sharedBrowser();

async function openDictate(options = {}) {
  const opened = await openPage(shared.browser, shared.server, options);
  await eventually(async () => assert.equal((await calls(opened.page, "get_settings")).length, 1));
  await opened.page.locator(".nav-item", { hasText: "Dictate" }).click();
  await opened.page.locator(".dictate-view").waitFor();
  return opened;
}

const saved = async (page) => (await calls(page, "set_settings")).map((c) => c.args.settings);
const lastSaved = async (page) => (await saved(page)).at(-1);
const DICTATION_KEYS = ["hotkey", "hotkeyMode", "injection", "dictationIndicator", "muteWhileListening", "customWords"];
const pick = (settings) => Object.fromEntries(DICTATION_KEYS.map((k) => [k, settings[k]]));

test("every committed change saves the whole settings record", async () => {
  const { page, context, problems } = await openDictate();
  const hotkey = page.getByLabel("Dictation hotkey");
  assert.equal(await hotkey.getAttribute("placeholder"), "Ctrl+Shift+Space");
  assert.equal(await page.getByText("Works in any app, even while Velloran sits in the tray.").count(), 1);

  // Typing alone saves nothing; Enter commits.
  await hotkey.fill("Ctrl+Alt+D");
  assert.deepEqual(await saved(page), []);
  await hotkey.press("Enter");
  await eventually(async () => assert.equal((await lastSaved(page))?.hotkey, "Ctrl+Alt+D"));

  await page.getByLabel("How the hotkey works").selectOption("toggle");
  await eventually(async () => assert.equal((await lastSaved(page)).hotkeyMode, "toggle"));
  assert.equal(await page.getByText("Press once to start typing, press again to stop.").count(), 1);
  await page.getByLabel("Insert text by").selectOption("paste");
  await eventually(async () => assert.equal((await lastSaved(page)).injection, "paste"));
  assert.equal(await page.getByText("Each sentence is pasted once it is complete. Safer in apps that react to every keystroke.").count(), 1);
  await page.getByLabel("Mute the speakers while the microphone is listening").check();
  await eventually(async () => assert.equal((await lastSaved(page)).muteWhileListening, true));

  // Switching the indicator off hides the preview at once.
  assert.equal(await page.locator(".preview-row").count(), 1);
  await page.getByLabel("Show a listening indicator").uncheck();
  assert.equal(await page.locator(".preview-row").count(), 0);
  await eventually(async () => assert.equal((await lastSaved(page)).dictationIndicator, false));

  // Custom words are split at line breaks and commas when the area is left.
  await page.getByLabel("Custom words").fill("Alice, Bob\n Carol \n\n,");
  const count = (await saved(page)).length;
  await hotkey.click();
  await eventually(async () => assert.equal((await saved(page)).length, count + 1));

  // Clearing the hotkey stores none, so the back end falls back to its default.
  await hotkey.fill("");
  await hotkey.blur();
  await eventually(async () =>
    assert.deepEqual(pick(await lastSaved(page)), {
      hotkey: null, hotkeyMode: "toggle", injection: "paste", dictationIndicator: false, muteWhileListening: true,
      customWords: ["Alice", "Bob", "Carol"],
    }),
  );
  assert.equal(await hotkey.inputValue(), "");
  assert.equal(Object.keys(await lastSaved(page)).length, 24);
  assert.deepEqual(problems, []);
  await context.close();
});

test("stored settings fill the controls; the custom words show one per line", async () => {
  const { page, context } = await openDictate({
    scenario: {
      get_settings: {
        value: { onboarded: true, hotkey: "Alt+F9", hotkeyMode: "toggle", injection: "paste", dictationIndicator: false, muteWhileListening: true, customWords: ["Alice", "Bob", "Carol"] },
      },
    },
  });
  assert.equal(await page.getByLabel("Dictation hotkey").inputValue(), "Alt+F9");
  assert.equal(await page.getByLabel("How the hotkey works").inputValue(), "toggle");
  assert.equal(await page.getByLabel("Insert text by").inputValue(), "paste");
  assert.equal(await page.getByLabel("Show a listening indicator").isChecked(), false);
  assert.equal(await page.getByLabel("Mute the speakers while the microphone is listening").isChecked(), true);
  assert.equal(await page.getByLabel("Custom words").inputValue(), "Alice\nBob\nCarol");
  assert.equal(await page.locator(".preview-row").count(), 0);
  await context.close();
});

// The back end stores the record but cannot register its hotkey (one it cannot read, or a key
// that types text, which it never grabs), and keeps the one it had: the reason shows beside the
// field, not in a toast, and that hotkey goes back into the field and the settings. The next
// hotkey typed takes the reason away.
test("a refused hotkey: the reason beside the field, and the hotkey that works is kept", async () => {
  const cases = [
    { typed: "Ctrl+Nope", refusal: 'invalid hotkey "Ctrl+Nope": unknown key name "Nope"',
      note: '"Ctrl+Nope" is not a valid hotkey (unknown key name "Nope"). Dictation keeps Ctrl+Alt+D; the other settings were saved.' },
    { typed: "K", refusal: 'invalid hotkey "K": a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application',
      note: '"K" is not a valid hotkey (a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application). Dictation keeps Ctrl+Alt+D; the other settings were saved.' },
  ];
  for (const c of cases) {
    const { page, context } = await openDictate({ scenario: { get_settings: { value: { onboarded: true, hotkey: "Ctrl+Alt+D" } } } });
    await refuseHotkeys(page, { [c.typed]: c.refusal });
    const hotkey = page.getByLabel("Dictation hotkey");
    await eventually(async () => assert.equal(await hotkey.inputValue(), "Ctrl+Alt+D"));
    await hotkey.fill(c.typed);
    await hotkey.press("Enter");
    const note = page.locator(".hotkey-note");
    await eventually(async () => assert.equal(await note.textContent(), c.note));
    assert.equal(await hotkey.getAttribute("aria-describedby"), await note.getAttribute("id"));
    assert.equal(await page.locator(".toast").count(), 0);
    await eventually(async () => assert.equal(await hotkey.inputValue(), "Ctrl+Alt+D"));
    assert.deepEqual((await saved(page)).map((s) => s.hotkey).slice(-2), [c.typed, "Ctrl+Alt+D"]);
    // The footer shows the text once the worker is in its error state.
    await fire(page, "stt:status", { state: "error", message: c.refusal });
    assert.equal(await page.locator(".status-line").textContent(), c.refusal);
    await hotkey.fill("Ctrl+Alt+K");
    await hotkey.press("Enter");
    await eventually(async () => assert.equal((await saved(page)).at(-1).hotkey, "Ctrl+Alt+K"));
    assert.equal(await note.count(), 0);
    await context.close();
  }
});

// The stored hotkey refused when the back end started: nothing is registered, and the field
// says so and why until a hotkey holds. Without a tray host the field says what happens instead.
test("a hotkey refused at start shows beside the field until one holds; texts without a tray", async () => {
  const refusal = 'invalid hotkey "K": a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application';
  const { page, context, problems } = await openDictate({
    scenario: {
      get_settings: { value: { onboarded: true, hotkey: "K" } },
      hotkey_status: { value: { hotkey: null, refusal } },
      tray_present: { value: false },
    },
  });
  const hotkey = page.getByLabel("Dictation hotkey");
  const note = page.locator(".hotkey-note");
  await eventually(async () => assert.equal(await note.textContent(),
    '"K" is not a valid hotkey (a key that types text needs Ctrl, Alt or Super with it, or it stops typing in every application). No dictation hotkey is registered.'));
  assert.equal(await hotkey.inputValue(), "K");
  await page.getByText("Works in any app while Velloran is running, minimized too. Closing its window quits Velloran.").waitFor();
  assert.equal(await page.getByText("sits in the tray").count(), 0);

  // Another setting saved keeps the reason; a hotkey that holds takes it away.
  await page.getByLabel("How the hotkey works").selectOption("toggle");
  await eventually(async () => assert.equal((await lastSaved(page)).hotkeyMode, "toggle"));
  assert.equal(await note.count(), 1);
  await hotkey.fill("Ctrl+K");
  await hotkey.press("Enter");
  await eventually(async () => assert.equal((await lastSaved(page)).hotkey, "Ctrl+K"));
  assert.equal(await note.count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the preview lights bars only while a dictation runs", async () => {
  const { page, context } = await openDictate({ scenario: { library_start_session: { value: 5 } } });
  const lit = () => page.locator(".preview-row .bar.lit").count();
  assert.equal(await page.locator(".preview-row .bar").count(), 14);
  await fire(page, "session:start", { kind: "listen", device: null, sessionId: 1 });
  await fire(page, "stt:status", { state: "listening", message: null });
  await fire(page, "stt:level", { peak: 0.25 });
  assert.equal(await lit(), 0);
  await fire(page, "stt:status", { state: "ready", message: null });

  await fire(page, "session:start", { kind: "dictation", device: null, sessionId: 2 });
  await fire(page, "stt:status", { state: "listening", message: null });
  for (const [peak, n] of [[0.01, 2], [0.25, 10], [0.52, 14], [0, 0], [null, 0]]) {
    await fire(page, "stt:level", { peak });
    assert.equal(await lit(), n, String(peak));
  }
  await fire(page, "stt:level", { peak: 0.52 });
  await fire(page, "stt:status", { state: "ready", message: null });
  assert.equal(await lit(), 0);
  await context.close();
});
