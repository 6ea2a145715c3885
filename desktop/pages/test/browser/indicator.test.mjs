// The dictation indicator page: placement, level bars and the blocked state.
import assert from "node:assert/strict";
import { test } from "node:test";
import { calls, eventually, fire, openPage, sharedBrowser, windowOps } from "./harness.mjs";

const shared = sharedBrowser();
const open = (scenario = {}) => openPage(shared.browser, shared.server, { page: "indicator.html", scenario });
const litBars = (page) => page.locator(".bar.lit").count();

test("placed 72 logical px above the bottom of the primary monitor", async () => {
  const { page, context, problems } = await open({
    "window:primaryMonitor": { value: { name: "m", x: 0, y: 0, width: 2560, height: 1440, scaleFactor: 2 } },
    "window:outerSize": { value: { width: 500, height: 132 } },
  });
  assert.equal(await page.title(), "Velloran Listening");
  await eventually(async () => assert.deepEqual((await windowOps(page, "setPosition")).map((m) => m.args), [{ x: 1030, y: 1164 }]));
  assert.deepEqual(problems, []);
  await context.close();

  // Without a monitor the window stays where it is.
  const none = await open({ "window:primaryMonitor": { value: null } });
  await none.page.locator(".pill").waitFor();
  await eventually(async () => assert.equal((await windowOps(none.page, "outerSize")).length, 1));
  assert.deepEqual(await windowOps(none.page, "setPosition"), []);
  await none.context.close();
});

test("the level lights √level × 18.2 bars; an insert failure turns the pill amber until the next session", async () => {
  const { page, context, problems } = await open();
  await page.locator(".pill").waitFor();
  assert.equal(await page.locator(".bar").count(), 14);
  for (const [peak, lit] of [[0.25, 10], [0.52, 14], [0, 0], [0.01, 2], [null, 0]]) {
    await fire(page, "stt:level", { peak });
    assert.equal(await litBars(page), lit, String(peak));
  }
  await fire(page, "stt:level", { peak: 0.25 });

  await fire(page, "inject:error", { message: "no focus" });
  assert.equal(await page.locator(".label").textContent(), "Couldn't insert text");
  assert.equal(await page.locator(".meter").count(), 0);
  assert.equal(await page.locator(".pill.blocked").count(), 1);
  await fire(page, "session:stop", null);
  assert.equal(await page.locator(".label").textContent(), "Couldn't insert text");

  await fire(page, "session:start", { kind: "listen", device: null, sessionId: 2 });
  assert.equal(await page.locator(".label").textContent(), "Listening");
  assert.equal(await page.locator(".pill.blocked").count(), 0);
  // The level keeps its last value until the next report.
  assert.equal(await litBars(page), 10);
  assert.deepEqual(await calls(page), []);
  assert.deepEqual(problems, []);
  await context.close();
});
