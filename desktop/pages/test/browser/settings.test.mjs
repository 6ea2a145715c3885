import assert from "node:assert/strict";
import { test } from "node:test";
import { answer, calls, fire, openPage, sharedBrowser } from "./harness.mjs";

const env = sharedBrowser();

const MCP_NONE = { exe: null, claudeInstalled: false, claudeConfigured: false, snippet: null };
const AI_TRANSLATE = { engine: true, translate: true, assistant: false, translateModel: true, translateBetterModel: false, assistantModel: false };

const messages = (page, kind) => page.evaluate((k) => window.__mockCalls.filter((m) => m.kind === k), kind);
const waitCalls = (page, cmd, n) =>
  page.waitForFunction(([c, k]) => window.__mockCalls.filter((m) => m.cmd === c).length >= k, [cmd, n]);
const lastSaved = async (page) => (await calls(page, "set_settings")).at(-1).args.settings;

async function openSettings(scenario, options = {}) {
  const opened = await openPage(env.browser, env.server, {
    ...options,
    scenario: { mcp_info: { value: MCP_NONE }, storage_info: { value: { modelsBytes: 0, libraryBytes: 0 } }, ...scenario },
  });
  await opened.page.getByText("Ready", { exact: true }).waitFor();
  await opened.page.getByRole("button", { name: "Settings" }).click();
  await opened.page.getByText("Changes are saved automatically.").waitFor();
  return opened;
}

test("Technical details say that the engine is not loaded, and why", async () => {
  const loader = "failed to load /e/libparakeet.so: /e/libparakeet.so: cannot open shared object file: No such file or directory";
  const { page, context } = await openPage(env.browser, env.server, {
    scenario: {
      mcp_info: { value: MCP_NONE },
      storage_info: { value: { modelsBytes: 0, libraryBytes: 0 } },
      get_status: { value: { state: "error", message: loader } },
      engine_info: { value: { dll: "/e/libparakeet.so", model: "/m/model.gguf", failure: { text: loader, library: true } } },
    },
  });
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByText("Technical details").click();
  const details = page.locator(".technical p");
  await details.filter({ hasText: "Engine not loaded" }).waitFor();
  assert.equal(
    await details.innerText(),
    `Engine not loaded: its library could not be loaded: ${loader}\nEngine library: /e/libparakeet.so\nModel: /m/model.gguf`,
  );
  await context.close();
});

test("switches save the whole record; retention keeps a value no option has", async () => {
  const { page, context, problems } = await openSettings({
    get_settings: { value: { onboarded: true, autoDeleteDays: 7, translateLang: "de", dictateTranslated: true } },
  }, { commandsToCome: [] });
  const retention = page.getByLabel("Automatically delete old sessions");
  assert.equal(await retention.evaluate((s) => s.selectedIndex), -1);
  assert.equal(await page.getByText("Translation", { exact: true }).count(), 0, "no translation section without the feature");

  await page.getByText("Faster transcription and AI on computers that have one.").click();
  await waitCalls(page, "set_settings", 1);
  assert.equal((await lastSaved(page)).gpu, false);
  assert.equal((await lastSaved(page)).autoDeleteDays, 7);
  await page.getByText("Share anonymous usage statistics").click();
  await page.getByText("Automatically check for updates").click();
  await waitCalls(page, "set_settings", 3);
  const saved = await lastSaved(page);
  assert.deepEqual([saved.analytics, saved.checkUpdates, saved.dictateTranslated], [false, false, true]);
  assert.equal(Object.keys(saved).length, 24);

  await retention.selectOption({ label: "After 30 days" });
  await waitCalls(page, "set_settings", 4);
  assert.equal((await lastSaved(page)).autoDeleteDays, 30);

  await page.getByText("Technical details").click();
  await page.getByText("Loaded engine: /engine/libparakeet.so").waitFor();
  await page.getByText("Loaded model: /models/m.gguf").waitFor();

  await page.getByRole("button", { name: "Replay" }).click();
  assert.deepEqual(problems, []);
  await context.close();

  const withAi = await openSettings({ ai_status: { value: AI_TRANSLATE }, get_settings: { value: { onboarded: true, translateLang: "de" } } });
  await withAi.page.getByText("Each sentence is typed in German, the language chosen in Listen, once it has been translated.").waitFor();
  await withAi.page.getByText("Translate each sentence as soon as it ends").click();
  await waitCalls(withAi.page, "set_settings", 1);
  assert.equal((await lastSaved(withAi.page)).translatePerSentence, false);
  await withAi.context.close();
});

test("the autostart switch flips back when the system refuses", async () => {
  const { page, context } = await openSettings({
    set_autostart: { errorTimes: 1, error: "could not write the autostart entry", value: null },
  });
  const row = page.locator("label", { hasText: "Start at login" });
  const box = row.locator("input");
  await row.click();
  await page.locator(".note", { hasText: "could not write the autostart entry" }).waitFor();
  assert.equal(await box.isChecked(), false);
  await row.click();
  await waitCalls(page, "set_autostart", 2);
  assert.deepEqual((await calls(page, "set_autostart")).map((c) => c.args), [{ enabled: true }, { enabled: true }]);
  assert.equal(await box.isChecked(), true);
  assert.equal((await calls(page, "set_settings")).length, 0, "autostart is no settings key");
  await context.close();
});

test("storage sizes and the two delete actions", async () => {
  const { page, context } = await openSettings({
    get_settings: { value: { onboarded: true, modelPath: "/models/m.gguf" } },
    storage_info: { deferred: true },
    delete_models: { errorTimes: 1, error: "wait for the running download to finish (or cancel it) first", value: null },
    delete_all_data: { value: null },
    restart_app: { deferred: true },
    "dialog:message": { deferred: true },
  }, { commandsToCome: [] });
  const models = page.locator('[data-size="models"]');
  const all = page.locator('[data-size="all"]');
  assert.equal(await models.textContent(), "…");
  // Blocked while listening, before any figures arrive.
  await fire(page, "stt:status", { state: "listening", message: null });
  assert.ok(await page.getByRole("button", { name: "Delete…" }).isDisabled());
  assert.ok(await page.getByRole("button", { name: "Delete all…" }).isDisabled());
  await fire(page, "stt:status", { state: "ready", message: null });
  await answer(page, "storage_info", true, { modelsBytes: 999_500_000, libraryBytes: 500_000 });
  await models.filter({ hasText: "1000 MB" }).waitFor();
  assert.equal(await all.textContent(), "1.0 GB");

  const confirmations = async () => (await messages(page, "dialog")).filter((m) => m.dialog === "message");
  await page.getByRole("button", { name: "Delete…" }).click();
  await answer(page, "dialog:message", true, true);
  await page.locator(".note", { hasText: "wait for the running download to finish (or cancel it) first" }).waitFor();
  const [first] = await confirmations();
  assert.deepEqual([first.message, first.options.title, first.options.kind], [
    "Delete all downloaded models (1000 MB)? Velloran offers the download again the next time you press Listen.",
    "Delete downloaded models", "warning",
  ]);

  const loads = { storage: (await calls(page, "storage_info")).length, models: (await calls(page, "list_models")).length };
  await page.getByRole("button", { name: "Delete…" }).click();
  await answer(page, "dialog:message", true, true);
  await page.locator(".note", { hasText: "Models deleted." }).waitFor();
  await waitCalls(page, "storage_info", loads.storage + 1);
  await waitCalls(page, "list_models", loads.models + 1);
  assert.equal((await calls(page, "set_settings")).length, 0, "the back end already dropped the model path");
  await page.getByText("Use the graphics card when available").click();
  await waitCalls(page, "set_settings", 1);
  assert.equal((await lastSaved(page)).modelPath, null);

  await page.getByRole("button", { name: "Delete all…" }).click();
  await answer(page, "dialog:message", true, false);
  await page.waitForTimeout(50);
  assert.equal((await calls(page, "delete_all_data")).length, 0);
  await page.getByRole("button", { name: "Delete all…" }).click();
  assert.equal((await confirmations()).at(-1).options.title, "Delete all Velloran data");
  await answer(page, "dialog:message", true, true);
  await waitCalls(page, "restart_app", 1);
  await context.close();
});

// The language-model runtime, which "Delete…" keeps, counts only towards all data.
test("nothing downloaded: Delete… of the models is not offered, Delete all… is", async () => {
  const { page, context } = await openSettings({
    storage_info: { value: { modelsBytes: 0, libraryBytes: 4096, runtimeBytes: 34_000_000 } },
  });
  await page.locator('[data-size="models"]').filter({ hasText: "0 B" }).waitFor();
  assert.equal(await page.locator('[data-size="all"]').textContent(), "34 MB");
  assert.ok(await page.getByRole("button", { name: "Delete…" }).isDisabled());
  assert.ok(await page.getByRole("button", { name: "Delete all…" }).isEnabled());
  await context.close();
});

test("MCP: missing server, connect, disconnect and the config snippet", async () => {
  const missing = await openSettings({ mcp_info: { error: "boom" } });
  await missing.page.getByText("MCP server not found").waitFor();
  await missing.page.getByText("velloran-mcp was not found next to the app.").waitFor();
  await missing.context.close();

  const exe = "/opt/velloran/velloran-mcp";
  const snippet = JSON.stringify({ mcpServers: { velloran: { command: exe } } }, null, 2);
  const info = (installed, configured) => ({ exe, claudeInstalled: installed, claudeConfigured: configured, snippet });
  const { page, context } = await openSettings({ mcp_info: { deferred: true } });
  await answer(page, "mcp_info", true, info(false, false));
  await page.getByText("Claude Desktop was not found on this computer; use the config below instead.").waitFor();
  assert.ok(await page.getByRole("button", { name: "Connect" }).isDisabled());
  await context.close();

  const second = await openSettings({
    mcp_info: { deferred: true },
    mcp_add_claude: { value: null },
    mcp_remove_claude: { errorTimes: 1, error: "could not write claude_desktop_config.json", value: null },
  });
  const p = second.page;
  await answer(p, "mcp_info", true, info(true, false));
  await p.getByText("Adds Velloran to Claude Desktop's tool list.").waitFor();
  await p.getByRole("button", { name: "Connect" }).click();
  await waitCalls(p, "mcp_info", 2);
  await answer(p, "mcp_info", true, info(true, true));
  await p.locator(".note", { hasText: "Added. Restart Claude Desktop and the tools appear automatically." }).waitFor();
  await p.getByText("Connected. The tools appear in Claude Desktop after a restart.").waitFor();
  await p.getByRole("button", { name: "Disconnect" }).click();
  await p.locator(".note", { hasText: "could not write claude_desktop_config.json" }).waitFor();

  await p.getByText("Using Claude Code or another MCP client? Get the config").click();
  assert.equal(await p.locator("pre.snippet").textContent(), snippet);
  await p.getByRole("button", { name: "Copy config" }).click();
  await p.locator(".note", { hasText: "Copied." }).waitFor();
  assert.deepEqual((await messages(p, "clipboard")).map((m) => m.text), [snippet]);

  // Leaving the view drops its notes.
  await p.getByRole("button", { name: "Files" }).click();
  await p.getByRole("button", { name: "Settings" }).click();
  await answer(p, "mcp_info", true, info(true, true));
  await p.getByText("Connected.", { exact: false }).waitFor();
  assert.equal(await p.locator(".note").count(), 0);
  await second.context.close();
});

test("Linux texts; no Replay or model Delete… while the back end lacks their commands", async () => {
  const { page, context } = await openSettings({}, { commandsToCome: ["delete_models", "download_model"] });
  await page.getByText("Start at login").waitFor();
  await page.getByText("Minimized to the tray, so the dictation hotkey is always ready.").waitFor();
  const text = await page.locator(".settings-view").innerText();
  assert.doesNotMatch(text, /Windows|\bPC\b|\.exe|AppData/);
  assert.equal(await page.getByRole("button", { name: "Replay" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Delete…" }).count(), 0);
  assert.equal(await page.locator('[data-size="models"]').count(), 0);
  await page.getByRole("button", { name: "Delete all…" }).waitFor();
  await context.close();

  const trayless = await openSettings({ tray_present: { value: false } });
  await trayless.page.getByText("Minimized to the taskbar, so the dictation hotkey is always ready. Closing its window quits Velloran.").waitFor();
  assert.equal(await trayless.page.getByText("Minimized to the tray").count(), 0);
  await trayless.context.close();
});
