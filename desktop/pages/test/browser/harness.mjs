// Serves the built pages on loopback under the application's security policy and drives them in
// Debian's chromium with a mock bridge in place of the application.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

// The pages' test build, which takes the mock bridge: the build folder's desktop/pages/dist-test,
// or by hand `VELLORAN_PAGES_TEST_HOOKS=1 npm run build`.
export const DIST = process.env.VELLORAN_PAGES_DIST ?? join(import.meta.dirname, "../../dist");
export const POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline'";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export async function startServer() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    if (path === "/favicon.ico") return res.writeHead(204).end();
    try {
      const body = await readFile(join(DIST, path === "/" ? "index.html" : path));
      res.writeHead(200, { "Content-Type": TYPES[extname(path)] ?? "application/octet-stream", "Content-Security-Policy": POLICY });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

// The mock bridge. `scenario` maps a command to {value}, {error}, {deferred: true} (answered
// later with `answer(page, cmd, ...)`) or {errorTimes, error, value}. Unknown commands fail with
// "command X not found". Every message is recorded in window.__mockCalls. `commandsToCome`, when
// given, replaces the pages' list of commands the back end does not have yet.
function installMock({ scenario, commandsToCome }) {
  const calls = [];
  const deferred = {};
  const counts = {};
  let deliver = () => {};
  window.__mockCalls = calls;
  window.__mockFire = (event, payload) => deliver(event, payload);
  window.__mockAnswer = (cmd, ok, value) => {
    const d = deferred[cmd];
    if (!d) return false;
    d.shift()[ok ? "resolve" : "reject"](value);
    return true;
  };
  window.__velloranMock = {
    post(message) {
      calls.push(JSON.parse(JSON.stringify(message)));
      // Other messages answer null unless the scenario scripts them: "dialog:open", "dialog:save",
      // "dialog:message", "clipboard", window operations as "window:<op>" ("window:primaryMonitor"), ...
      const key =
        message.kind === "invoke" ? message.cmd
        : message.kind === "dialog" ? `dialog:${message.dialog}`
        : message.kind === "window" ? `window:${message.op}`
        : message.kind;
      const s = scenario[key];
      if (!s) return message.kind === "invoke" ? Promise.reject(`command ${message.cmd} not found`) : Promise.resolve(null);
      counts[key] = (counts[key] ?? 0) + 1;
      if (s.deferred) return new Promise((resolve, reject) => (deferred[key] ??= []).push({ resolve, reject }));
      if (s.errorTimes !== undefined) {
        return counts[key] <= s.errorTimes ? Promise.reject(s.error) : Promise.resolve(s.value);
      }
      if ("error" in s) return Promise.reject(s.error);
      return Promise.resolve(typeof s.value === "function" ? s.value(message.args ?? message) : s.value);
    },
    onEvent(fn) {
      deliver = fn;
    },
    commandsToCome,
  };
}

// Answers that a freshly installed application gives.
export const BASE_SCENARIO = {
  list_devices: { value: [{ id: "mic-1", label: "USB Mic" }] },
  list_output_devices: { value: [] },
  get_status: { value: { state: "ready", message: null } },
  get_settings: { value: { onboarded: true } },
  set_settings: { value: null },
  ai_status: { value: { engine: false, translate: false, assistant: false, translateModel: false, translateBetterModel: false, assistantModel: false } },
  ai_models: { value: [] },
  diar_info: { value: { available: false, upgrade: false, downloadMb: 0 } },
  speech_live_allowed: { value: true },
  engine_info: { value: { dll: "/engine/libparakeet.so", model: "/models/m.gguf" } },
  list_models: { value: [{ quant: "q8_0", sizeMb: 700, installed: true, path: "/models/m.gguf", active: true }] },
  get_autostart: { value: false },
  hotkey_status: { value: { hotkey: "Ctrl+Shift+Space", refusal: null } },
  tray_present: { value: true },
  check_updates: { value: { updateAvailable: false, updateRequired: false, latest: "0.14.1", url: "", notes: "" } },
};

// `context` reuses a browser context (its local storage survives, like a restart of the page);
// `storage` fills the page's local storage before its scripts run.
// `commandsToCome` stands for a back end with other commands (`[]`: all of them).
export async function openPage(browser, server, { page: name = "index.html", scenario = {}, clock = false, context: reuse, storage, commandsToCome } = {}) {
  const context = reuse ?? (await browser.newContext({ viewport: { width: 1100, height: 720 } }));
  const page = await context.newPage();
  if (storage) {
    await page.addInitScript((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  if (clock) await page.clock.install({ time: new Date("2026-06-01T10:00:00Z") });
  await page.addInitScript(installMock, { scenario: { ...BASE_SCENARIO, ...scenario }, commandsToCome });
  await page.goto(`${server.url}/${name}`);
  return { page, context, problems };
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__mockCalls.filter((m) => m.kind === "invoke" && (!c || m.cmd === c)), cmd);
export const fire = (page, event, payload) => page.evaluate(([e, p]) => window.__mockFire(e, p), [event, payload]);
export const answer = (page, cmd, ok, value) => page.evaluate(([c, o, v]) => window.__mockAnswer(c, o, v), [cmd, ok, value]);

// Starts the server and chromium once for a test file; `server` and `browser` are filled in before
// its first test and closed after its last.
export function sharedBrowser() {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launch();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// Page events the page sent (optionally only those of one name) and its window operations.
export const emits = (page, event) =>
  page.evaluate((e) => window.__mockCalls.filter((m) => m.kind === "emit" && (!e || m.event === e)), event);
export const windowOps = (page, op) =>
  page.evaluate((o) => window.__mockCalls.filter((m) => m.kind === "window" && (!o || m.op === o)), op);

// Retries a check until it passes or `timeout` ms went by; replies and renders settle between
// browser tasks.
export async function eventually(check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > end) throw err;
      await new Promise((r) => setTimeout(r, 20));
    }
  }
}

// A back end that stores every settings record but cannot register some hotkeys: `refusals`
// maps a `hotkey` value to the error text that `set_settings` answers for it.
export const refuseHotkeys = (page, refusals) =>
  page.evaluate((refused) => {
    const mock = window.__velloranMock;
    const post = mock.post;
    mock.post = (m) => {
      const error = m.cmd === "set_settings" ? refused[m.args.settings.hotkey] : undefined;
      if (error === undefined) return post(m);
      window.__mockCalls.push(JSON.parse(JSON.stringify(m)));
      return Promise.reject(error);
    };
  }, refusals);

// How often the opacity of the elements matching `selector` changes in one 1.4 s cycle of their
// pulse, looked at every frame; null when there is no such element.
export const pulseChanges = (page, selector) =>
  page.evaluate(async (sel) => {
    const dots = [...document.querySelectorAll(sel)];
    if (dots.length === 0) return null;
    const read = () => dots.map((d) => getComputedStyle(d).opacity).join();
    let last = read();
    let changes = 0;
    for (const end = performance.now() + 1400; performance.now() < end; ) {
      await new Promise((r) => requestAnimationFrame(r));
      const now = read();
      if (now !== last) changes++;
      last = now;
    }
    return changes;
  }, selector);
