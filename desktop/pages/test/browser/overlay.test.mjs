// The captions overlay page: placement, text size, the caption and its controls.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, eventually, fire, openPage, sharedBrowser, windowOps } from "./harness.mjs";

const shared = sharedBrowser();
const MONITOR = { "window:primaryMonitor": { value: { name: "m", x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 1.5 } }, "window:outerSize": { value: { width: 1170, height: 255 } } };

const open = (options = {}) =>
  openPage(shared.browser, shared.server, { page: "overlay.html", clock: true, ...options, scenario: { ...MONITOR, ...options.scenario } });
const positions = async (page) => (await windowOps(page, "setPosition")).map((m) => m.args);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const update = (page, current, line = "", translation = null, translate = false) =>
  fire(page, "subtitle:update", { current, line, translation, translate });
const fontSize = (page) => page.locator(".caption").evaluate((e) => e.style.fontSize);

test("placement: 96 logical px above the monitor's bottom on the first run, then where the user dragged it", async () => {
  const first = await open();
  assert.equal(await first.page.title(), "Velloran Subtitles");
  await eventually(async () => assert.deepEqual(await positions(first.page), [{ x: 375, y: 681 }]));
  // The platform reports every move, the default placement included; a drag moves it on.
  await fire(first.page, "window:moved", { x: 375, y: 681 });
  assert.equal(await stored(first.page, "subtitle-pos"), '{"x":375,"y":681}');
  await fire(first.page, "window:moved", { x: -40, y: 120 });
  assert.equal(await stored(first.page, "subtitle-pos"), '{"x":-40,"y":120}');
  await first.page.close();

  // A restart in the same web view keeps the position and asks for no monitor.
  const again = await open({ context: first.context });
  await eventually(async () => assert.deepEqual(await positions(again.page), [{ x: -40, y: 120 }]));
  assert.deepEqual(await windowOps(again.page, "primaryMonitor"), []);
  assert.deepEqual([...first.problems, ...again.problems], []);
  await first.context.close();
});

test("placement failures leave the window where it is", async () => {
  for (const [name, options] of [
    ["unreadable stored position", { storage: { "subtitle-pos": "{x:1" } }],
    ["stored position without numbers", { storage: { "subtitle-pos": '{"x":"a","y":2}' } }],
    ["no primary monitor", { scenario: { "window:primaryMonitor": { value: null } } }],
    ["monitor query fails", { scenario: { "window:primaryMonitor": { error: "no display" } } }],
    ["size query fails", { scenario: { "window:outerSize": { error: "no window" } } }],
  ]) {
    const { page, context, problems } = await open(options);
    await page.locator(".hint").waitFor();
    await page.clock.runFor(100);
    assert.deepEqual(await positions(page), [], name);
    assert.deepEqual(problems, [], name);
    await context.close();
  }
});

test("text size: a stored size is used unclamped, steps clamp to 14..44 and are stored at once", async () => {
  const { page, context } = await open({ storage: { "subtitle-font": "100" } });
  await page.locator(".caption").waitFor();
  assert.equal(await fontSize(page), "100px");
  await fire(page, "subtitle:font", { delta: -2 });
  assert.equal(await fontSize(page), "44px");
  assert.equal(await stored(page, "subtitle-font"), "44");
  // A+ at the top keeps 44 and stores it again.
  await page.evaluate(() => localStorage.removeItem("subtitle-font"));
  await page.hover(".caption");
  await page.getByRole("button", { name: "A+" }).click();
  assert.equal(await fontSize(page), "44px");
  assert.equal(await stored(page, "subtitle-font"), "44");
  await page.getByRole("button", { name: "A−" }).click();
  assert.equal(await fontSize(page), "42px");
  // A payload without a number changes nothing.
  await fire(page, "subtitle:font", { delta: "big" });
  assert.equal(await fontSize(page), "42px");
  await context.close();

  for (const [value, size] of [["abc", "22px"], ["0", "22px"]]) {
    const other = await open({ storage: { "subtitle-font": value } });
    await other.page.locator(".caption").waitFor();
    assert.equal(await fontSize(other.page), size, value);
    await other.context.close();
  }
});

test("a caption shows until 6 s after the last text; a blank update hides it at once", async () => {
  const { page, context } = await open();
  await page.locator(".hint").waitFor();
  // From here on the page's time moves only when the test says so.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 500);
  await update(page, "and <b>then</b>", "It began.");
  assert.equal(await page.locator(".main").textContent(), "It began. and <b>then</b>");
  assert.equal(await page.locator(".hint").count(), 0);
  assert.equal(await page.locator(".source").count(), 0);
  await page.clock.runFor(5900);
  assert.equal(await page.locator(".main").count(), 1);
  await page.clock.runFor(1100);
  assert.equal(await page.locator(".main").count(), 0);
  // The hint does not come back by itself.
  assert.equal(await page.locator(".hint").count(), 0);

  await update(page, "now", "");
  assert.equal(await page.locator(".main").textContent(), "now");
  await update(page, "  ", " ");
  assert.equal(await page.locator(".main").count(), 0);
  await context.close();
});

test("with translation: the pending sentence dimmed over the speech, then its translation", async () => {
  const { page, context } = await open();
  await update(page, "  what comes next ", "Good morning.", null, true);
  const main = page.locator(".main");
  assert.equal(await main.textContent(), "Good morning.");
  assert.deepEqual(await main.evaluate((e) => [getComputedStyle(e).opacity, getComputedStyle(e).fontStyle]), ["0.55", "italic"]);
  assert.equal(await page.locator(".source").textContent(), "what comes next");
  await update(page, "what comes next", "Good morning.", "Guten Morgen.", true);
  assert.equal(await main.textContent(), "Guten Morgen.");
  assert.deepEqual(await main.evaluate((e) => [getComputedStyle(e).opacity, getComputedStyle(e).fontStyle]), ["1", "normal"]);
  await context.close();
});

test("the hint returns on showing the window only while the caption has no text", async () => {
  const { page, context } = await open();
  await update(page, "words");
  await page.clock.runFor(7000);
  await fire(page, "overlay:visible", true);
  assert.equal(await page.locator(".hint").count(), 0);
  await update(page, "", "");
  await fire(page, "overlay:visible", false);
  assert.equal(await page.locator(".hint").count(), 0);
  await fire(page, "overlay:visible", true);
  assert.equal(await page.locator(".hint").textContent(), "Subtitles appear here. Drag to move, hover for controls");
  await context.close();
});

test("controls: pin and close ask the back end, pinning removes them; dragging starts on the caption only", async () => {
  const { page, context, problems } = await open();
  await page.hover(".caption");
  const controls = page.locator(".controls");
  await eventually(async () => assert.equal(await controls.evaluate((e) => getComputedStyle(e).opacity), "1"));
  await page.getByRole("button", { name: "✕" }).click();
  await page.getByRole("button", { name: "📌" }).click();
  assert.deepEqual((await calls(page)).map((c) => [c.cmd, c.args]), [
    ["set_overlay_visible", { visible: false }],
    ["set_overlay_click_through", { enabled: true }],
  ]);
  assert.deepEqual(await windowOps(page, "startDragging"), []);

  // Buttons are not drag regions; the caption and the empty window around it are, for the left button.
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await windowOps(page, "startDragging"), []);
  await page.locator(".hint").click();
  await page.mouse.click(30, 30);
  assert.equal((await windowOps(page, "startDragging")).length, 2);
  await page.locator(".hint").click({ button: "right" });
  assert.equal((await windowOps(page, "startDragging")).length, 2);

  await fire(page, "overlay:pin", true);
  await page.mouse.move(5, 5);
  await page.hover(".caption");
  assert.equal(await controls.count(), 0);
  await fire(page, "overlay:pin", false);
  assert.equal(await controls.count(), 1);
  // The back end refused both commands ("not found"); nothing shows it.
  assert.deepEqual(problems, []);
  await context.close();
});
