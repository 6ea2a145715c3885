import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { answer, calls, DIST, fire, launch, openPage, pulseChanges, startServer } from "./harness.mjs";

let server, browser;
before(async () => {
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test("the build has no inline script", async () => {
  for (const name of (await readdir(DIST)).filter((f) => f.endsWith(".html"))) {
    const html = await readFile(join(DIST, name), "utf8");
    for (const tag of html.match(/<script\b[^>]*>/g) ?? []) {
      assert.match(tag, /\ssrc=/, `${name} has an inline script: ${tag}`);
    }
    assert.doesNotMatch(html, /\son[a-z]+=/i, `${name} has an inline event handler`);
  }
});

test("the shell renders under the security policy", async () => {
  const { page, context, problems } = await openPage(browser, server);
  await page.getByText("Ready", { exact: true }).waitFor();
  for (const label of ["Listen", "Dictate", "Files", "Library", "Captions", "Settings"]) {
    await page.locator(".nav-item", { hasText: label }).waitFor();
  }
  assert.deepEqual(problems, []);
  // Each page tells the host what the policy blocks in it.
  const reports = () => page.evaluate(() => window.__mockCalls.filter((m) => m.kind === "policy"));
  assert.deepEqual(await reports(), []);
  await page.evaluate(() => {
    const s = document.createElement("script");
    s.textContent = "window.injected = 1";
    document.body.append(s);
  });
  await page.waitForFunction(() => window.__mockCalls.some((m) => m.kind === "policy"));
  const [report] = await reports();
  assert.deepEqual([report.directive, report.blocked, await page.evaluate(() => window.injected)], ["script-src-elem", "inline", undefined]);
  await context.close();
});

test("a status event before the get_status reply wins", async () => {
  const { page, context } = await openPage(browser, server, { scenario: { get_status: { deferred: true } } });
  await page.waitForFunction(() => window.__mockCalls.some((m) => m.cmd === "get_status"));
  await fire(page, "stt:status", { state: "listening", message: null });
  await page.getByText("Listening", { exact: true }).waitFor();
  await answer(page, "get_status", true, { state: "loading", message: null });
  await page.waitForTimeout(50);
  assert.equal(await page.locator(".status-line").textContent(), "Listening");
  await context.close();
});

test("51 'state not managed' answers are given up silently", async () => {
  const { page, context, problems } = await openPage(browser, server, {
    clock: true,
    scenario: { get_status: { error: "state not managed" } },
  });
  await page.clock.runFor(10_000);
  assert.equal((await calls(page, "get_status")).length, 51);
  assert.equal(await page.locator(".status-line").textContent(), "Starting");
  assert.equal(await page.locator(".toast").count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a newer toast replaces the older and gets its full 15 s; close hides at once", async () => {
  const { page, context } = await openPage(browser, server, { clock: true });
  await page.getByText("Ready", { exact: true }).waitFor();
  await fire(page, "stt:notice", { message: "first" });
  await page.clock.runFor(10_000);
  await fire(page, "inject:error", { message: "<b>second</b>" });
  await page.clock.runFor(14_000);
  // Outside text is shown as text, never as markup.
  assert.equal(await page.locator(".toast-text").textContent(), "<b>second</b>");
  await page.clock.runFor(1_100);
  assert.equal(await page.locator(".toast").count(), 0);
  await fire(page, "stt:notice", { message: "third" });
  await page.getByRole("button", { name: "Close" }).click();
  assert.equal(await page.locator(".toast").count(), 0);
  await context.close();
});

test("stored short codes are saved back once at start", async () => {
  const { page, context } = await openPage(browser, server, {
    scenario: { get_settings: { value: { lang: "de", translateLang: "Spanish", onboarded: true } } },
  });
  await page.waitForFunction(() => window.__mockCalls.some((m) => m.cmd === "set_settings"));
  await page.waitForTimeout(100);
  const saves = await calls(page, "set_settings");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].args.settings.lang, "de-DE");
  assert.equal(saves[0].args.settings.translateLang, "es");
  await context.close();
});

test("update bar and required modal", async () => {
  const bar = await openPage(browser, server, {
    scenario: { check_updates: { value: { updateAvailable: true, updateRequired: false, latest: "0.15.0", url: "", notes: "" } } },
  });
  await bar.page.getByText("Version 0.15.0 is available.").waitFor();
  await bar.page.getByRole("button", { name: "Download" }).click();
  assert.equal((await calls(bar.page, "open_update_url")).length, 0); // empty url: nothing to open
  await bar.page.getByRole("button", { name: "Later" }).click();
  assert.equal(await bar.page.locator(".update-bar").count(), 0);
  await bar.context.close();

  const modal = await openPage(browser, server, {
    scenario: {
      check_updates: { value: { updateAvailable: true, updateRequired: true, latest: "1.0.0", url: "https://example.com/d", notes: "security fix" } },
      open_update_url: { value: null },
    },
  });
  await modal.page.getByText("Update needed").waitFor();
  assert.equal(await modal.page.locator(".update-bar").count(), 0);
  assert.match(await modal.page.locator(".modal-card p").textContent(), /running \(security fix\)\. The download/);
  await modal.page.getByRole("button", { name: "Download the update" }).click();
  await modal.page.waitForFunction(() => window.__mockCalls.some((m) => m.cmd === "open_update_url"));
  await modal.context.close();
});

test("a failed settings save is shown", async () => {
  const { page, context } = await openPage(browser, server, {
    scenario: {
      get_settings: { value: { lang: "fr", onboarded: true } },
      set_settings: { error: "disk full" },
    },
  });
  await page.locator(".toast-text", { hasText: "disk full" }).waitFor();
  await context.close();
});

test("a refused Listen, Stop, captions switch or unpin shows its refusal in a toast", async () => {
  const refusal = "Wait for the speech model to finish its current task.";
  const { page, context } = await openPage(browser, server, {
    scenario: {
      start_listening: { error: refusal },
      stop_listening: { error: "no session to stop" },
      set_overlay_visible: { error: "overlay window missing" },
      set_overlay_click_through: { error: "overlay window gone" },
    },
  });
  const toast = page.locator(".toast-text");
  const status = page.locator(".status-line");
  await page.getByText("Ready", { exact: true }).waitFor();
  await page.locator(".main-button").click();
  await toast.filter({ hasText: refusal }).waitFor();
  assert.equal(await status.textContent(), "Ready");

  await fire(page, "stt:status", { state: "listening", message: null });
  await page.locator(".main-button", { hasText: "Stop" }).click();
  await toast.filter({ hasText: "no session to stop" }).waitFor();
  assert.equal(await status.textContent(), "Listening");

  await page.locator(".footer .cc").click();
  await toast.filter({ hasText: "overlay window missing" }).waitFor();

  await fire(page, "overlay:visible", true);
  await fire(page, "overlay:pin", true);
  await page.locator(".nav-item", { hasText: "Captions" }).click();
  await page.getByRole("button", { name: "📌 Unpin (make movable)" }).click();
  await toast.filter({ hasText: "overlay window gone" }).waitFor();
  await context.close();
});

// The pulsing dots change a few times a cycle, not on every frame: a display without GPU
// compositing redraws the whole window for each change.
test("the listening dots pulse in a few steps a cycle", async () => {
  const { page, context } = await openPage(browser, server, { scenario: { library_start_session: { value: 3 } } });
  await page.locator(".status-line", { hasText: "Ready" }).waitFor();
  await fire(page, "session:start", { kind: "listen", device: null, sessionId: 1 });
  await fire(page, "stt:status", { state: "listening", message: null });
  await page.locator(".listening-chip .dot").waitFor();
  const listening = await pulseChanges(page, ".live-dot, .listening-chip .dot");
  assert.ok(listening >= 2 && listening <= 6, `the dots changed ${listening} times in a cycle`);
  await page.getByRole("button", { name: "Dictate" }).click();
  const preview = await pulseChanges(page, ".preview-row .dot");
  assert.ok(preview >= 2 && preview <= 6, `the preview's dot changed ${preview} times in a cycle`);
  await context.close();

  const indicator = await openPage(browser, server, { page: "indicator.html" });
  await indicator.page.locator(".pill").waitFor();
  const pill = await pulseChanges(indicator.page, ".dot");
  assert.ok(pill >= 2 && pill <= 6, `the indicator's dot changed ${pill} times in a cycle`);
  await indicator.context.close();
});
