import assert from "node:assert/strict";
import { test } from "node:test";
import { answer, calls, fire, openPage, sharedBrowser } from "./harness.mjs";

const env = sharedBrowser();

const T0 = Date.parse("2026-05-30T09:15:00Z");
const row = (id, extra = {}) => ({
  id, kind: "listen", title: null, source: "USB Mic", createdAt: T0 + id, durationMs: null, words: 0, hasSummary: false,
  translated: false, tags: null, snippet: null, lineId: null, ...extra,
});
const line = (id, text, extra = {}) => ({ id, at: null, speaker: null, text, translation: null, epoch: null, startSec: null, endSec: null, ...extra });
const detail = (id, lines, extra = {}) => ({ ...row(id, extra), summary: null, lines });

const SESSIONS = [
  row(2, { title: "  Standup  ", durationMs: 125_000, words: 42, hasSummary: true, translated: true, tags: "work" }),
  row(1, { kind: "file", source: "talk.wav", snippet: "<b>first</b> line" }),
];
const AI_ON = { engine: true, translate: true, assistant: true, translateModel: true, translateBetterModel: false, assistantModel: true };

const messages = (page, kind) => page.evaluate((k) => window.__mockCalls.filter((m) => m.kind === k), kind);
const waitCalls = (page, cmd, n) =>
  page.waitForFunction(([c, k]) => window.__mockCalls.filter((m) => m.cmd === c).length >= k, [cmd, n]);

async function openLibrary(scenario, options = {}) {
  const opened = await openPage(env.browser, env.server, { ...options, scenario: { library_list: { value: SESSIONS }, ...scenario } });
  await opened.page.getByText("Ready", { exact: true }).waitFor();
  await opened.page.getByRole("button", { name: "Library" }).click();
  return opened;
}

test("the list, search with its 200 ms reload, and reloads after library writes", async () => {
  const { page, context, problems } = await openLibrary({
    library_search: { value: [] },
    transcribe_file: { value: null },
    library_start_session: { value: 9 },
    library_add_line: { value: 1 },
    library_end_session: { value: true },
  }, { clock: true });
  const rows = page.locator(".session-row");
  await rows.nth(1).waitFor();
  assert.equal(await rows.nth(0).locator(".row-title").textContent(), "Standup");
  assert.match(await rows.nth(0).locator(".row-meta").textContent(), /USB Mic.*2m 5s.*42 words.*summarized.*translated.*work/);
  // An untitled session reads as its date and source; outside text stays text.
  assert.match(await rows.nth(1).locator(".row-title").textContent(), / · talk\.wav$/);
  assert.equal(await rows.nth(1).locator(".snippet").textContent(), "<b>first</b> line");
  assert.equal(await page.locator(".snippet b").count(), 0);
  await page.getByText("Sessions live on this computer only. Nothing syncs.").waitFor();

  await page.clock.pauseAt(Date.parse("2026-06-01T11:00:00Z"));
  await page.getByPlaceholder("Search everything you have transcribed…").pressSequentially("ab");
  assert.deepEqual((await calls(page, "library_search")).map((c) => c.args.query), ["a", "ab"]);
  await page.clock.runFor(199);
  assert.equal((await calls(page, "library_search")).length, 2);
  await page.clock.runFor(2);
  assert.equal((await calls(page, "library_search")).length, 3);
  await page.getByText("Nothing found. Sessions are searched word by word.").waitFor();

  await page.getByPlaceholder("Search everything you have transcribed…").fill("   ");
  await page.getByText("Standup").waitFor();
  assert.equal((await calls(page, "library_search")).length, 3, "a blank search lists everything");

  // A file saved to the library meanwhile reloads the list.
  const lists = (await calls(page, "library_list")).length;
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/x/a.wav"] });
  await page.getByRole("button", { name: "Library" }).click();
  const listsShown = (await calls(page, "library_list")).length;
  assert.equal(listsShown, lists + 1);
  await fire(page, "file:result", { id: 1, ok: true, json: JSON.stringify([{ text: "hello", words: [] }]), error: null });
  await waitCalls(page, "library_list", listsShown + 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test("the detail: highlight, retitle, tags, copies, exports and their failures, delete", async () => {
  const lines = [line(10, " first ", { epoch: 1, speaker: 0, at: T0 }), line(11, "second", { epoch: 1, translation: "zweite" })];
  const { page, context } = await openLibrary({
    library_search: { value: [row(5, { snippet: "[second]", lineId: 11 })] },
    library_get: { value: detail(5, lines) },
    library_rename: { value: null },
    library_set_tags: { value: null },
    library_delete: { value: null },
    save_text_file: { value: null },
    save_docx: { error: "could not write /out/session.docx: No space left on device" },
    "dialog:save": { deferred: true },
    "dialog:message": { deferred: true },
  }, { clock: true });
  await page.getByPlaceholder("Search everything you have transcribed…").fill("second");
  await page.locator(".session-row").first().click();
  await page.locator(".line.hit", { hasText: "second" }).waitFor();
  assert.equal(await page.locator(".line.hit").count(), 1);
  assert.deepEqual(await page.locator(".section-break").allTextContents(), ["New section. Speaker numbers restart here."]);
  assert.equal(await page.locator('[data-line="11"] .clock').count(), 0, "no time of day without `at`");
  await page.locator('[data-line="11"] .translation', { hasText: "zweite" }).waitFor();

  const titleField = page.getByTitle("Session title. Click to edit");
  await titleField.fill("Weekly");
  await titleField.press("Enter");
  await titleField.fill("");
  await titleField.press("Enter");
  const tagsField = page.getByPlaceholder("Add tags…");
  await tagsField.fill("team, q3");
  await tagsField.blur();
  await waitCalls(page, "library_set_tags", 1);
  assert.deepEqual((await calls(page, "library_rename")).map((c) => c.args), [{ session: 5, title: "Weekly" }, { session: 5, title: "" }]);
  assert.deepEqual((await calls(page, "library_set_tags"))[0].args, { session: 5, tags: "team, q3" });

  const sessionText = "\nNew section. Speaker numbers restart here.\nSpeaker 1:  first \nsecond";
  await page.locator(".detail-head").getByRole("button", { name: "Copy" }).click();
  await page.locator(".note", { hasText: "Copied." }).waitFor();
  await page.clock.runFor(1300);
  assert.equal(await page.locator(".note").count(), 0);
  await page.locator('[data-line="10"]').hover();
  await page.locator('[data-line="10"]').getByRole("button", { name: "Copy" }).click();
  await page.locator('[data-line="10"]').getByRole("button", { name: "Copied" }).waitFor();
  assert.deepEqual((await messages(page, "clipboard")).map((m) => m.text), [sessionText, "first"]);

  await page.locator(".detail-head").getByRole("button", { name: "TXT" }).click();
  await answer(page, "dialog:save", true, "/out/session.txt");
  await waitCalls(page, "save_text_file", 1);
  assert.deepEqual((await calls(page, "save_text_file"))[0].args, { path: "/out/session.txt", contents: sessionText });
  await page.locator(".note", { hasText: "Saved to /out/session.txt" }).waitFor();
  await page.locator(".detail-head").getByRole("button", { name: "DOCX" }).click();
  await answer(page, "dialog:save", true, "/out/session.docx");
  await page.locator(".note", { hasText: "could not write /out/session.docx: No space left on device" }).waitFor();
  assert.deepEqual((await calls(page, "save_docx"))[0].args, {
    path: "/out/session.docx", title: null,
    paragraphs: [
      { label: null, text: "New section. Speaker numbers restart here." }, { label: "Speaker 1", text: " first " },
      { label: null, text: "second" },
    ],
  });
  assert.deepEqual((await messages(page, "dialog")).filter((m) => m.dialog === "save").map((m) => [m.options.title, m.options.defaultPath]),
    [["Save the transcript as text", "session.txt"], ["Save the transcript as a Word document", "session.docx"]]);

  await page.getByRole("button", { name: "Delete" }).click();
  await answer(page, "dialog:message", true, false);
  await page.waitForTimeout(50);
  assert.equal((await calls(page, "library_delete")).length, 0);
  await page.getByRole("button", { name: "← Library" }).waitFor();
  await page.getByRole("button", { name: "Delete" }).click();
  const confirmMsg = (await messages(page, "dialog")).filter((m) => m.dialog === "message").at(-1);
  assert.deepEqual([confirmMsg.message, confirmMsg.options.title, confirmMsg.options.kind, confirmMsg.options.buttons],
    ["Delete this session from the Library? This cannot be undone.", "Delete session", "warning", "OkCancel"]);
  await answer(page, "dialog:message", true, true);
  await page.getByPlaceholder("Search everything you have transcribed…").waitFor();
  assert.deepEqual((await calls(page, "library_delete"))[0].args, { session: 5 });
  await context.close();
});

test("a summary answer is shown and stored only for the session that asked", async () => {
  const { page, context } = await openLibrary({
    ai_status: { value: AI_ON },
    library_get: { value: null },
    llm_summarize: { value: null },
    library_set_summary: { value: null },
  });
  const sessions = { 1: detail(1, [line(1, "alpha")]), 2: detail(2, [line(2, "beta")], { title: "Beta" }) };
  const openSession = async (id) => {
    await page.evaluate((d) => (window.__next = d), sessions[id]);
    await page.locator(".session-row").nth(id === 2 ? 0 : 1).click();
    await page.locator(".line-text", { hasText: id === 1 ? "alpha" : "beta" }).waitFor();
  };
  // library_get answers whatever the test put in window.__next.
  await page.evaluate(() => {
    const post = window.__velloranMock.post;
    window.__velloranMock.post = (m) => (m.cmd === "library_get" ? (window.__mockCalls.push(m), Promise.resolve(window.__next)) : post(m));
  });
  await page.locator(".session-row").nth(1).waitFor();
  await openSession(1);
  await page.getByRole("button", { name: "Summarize" }).click();
  assert.ok(await page.getByRole("button", { name: "…" }).isDisabled());
  assert.deepEqual((await calls(page, "llm_summarize"))[0].args, { id: 800000, text: "alpha" });
  await page.getByRole("button", { name: "← Library" }).click();
  await openSession(2);
  await page.getByRole("button", { name: "Summarize" }).click();
  // The first answer is session 1's: session 2 neither shows nor stores it.
  await fire(page, "llm:summary", { id: 800000, ok: true, text: "About alpha", error: null, ms: 3 });
  await page.waitForTimeout(50);
  assert.equal(await page.locator(".summary-box").count(), 0);
  assert.ok(await page.getByRole("button", { name: "…" }).isDisabled());
  await fire(page, "llm:summary", { id: 7, ok: true, text: "a file job's", error: null, ms: 3 });
  await fire(page, "llm:summary", { id: 800000, ok: true, text: "About beta", error: null, ms: 3 });
  await page.locator(".summary-box", { hasText: "About beta" }).waitFor();
  await waitCalls(page, "library_set_summary", 1);
  assert.deepEqual((await calls(page, "library_set_summary")).map((c) => c.args), [{ session: 2, summary: "About beta" }]);

  await page.getByRole("button", { name: "Summarize" }).click();
  await fire(page, "llm:summary", { id: 800000, ok: false, text: null, error: null, ms: null });
  await page.locator(".summary-box", { hasText: "⚠ summarization failed" }).waitFor();
  assert.equal((await calls(page, "library_set_summary")).length, 1, "a failure is never stored");
  await context.close();
});

test("line translation and explanation panels", async () => {
  const lines = [1, 2, 3, 4, 5, 6].map((n) => line(n, ` l${n} `, n === 6 ? { translation: "t6" } : {}));
  const { page, context } = await openLibrary({
    ai_status: { value: AI_ON },
    get_settings: { value: { onboarded: true, lang: "de-DE" } },
    library_get: { value: detail(3, lines) },
    llm_translate: { value: null },
    llm_explain: { error: "The summaries and explanations model is not downloaded yet. Download it in Settings first" },
  });
  await page.locator(".session-row").first().click();
  const last = page.locator('[data-line="6"]');
  await last.hover();
  await last.getByRole("button", { name: "Translate" }).click();
  await last.getByText("Thinking…").waitFor();
  await fire(page, "llm:translated", { id: 900000, ok: true, text: "not ours", error: null, ms: 1 });
  await fire(page, "llm:translated", { id: 800000, ok: true, text: "not ours either", error: null, ms: 1 });
  await fire(page, "llm:translated", { id: 800001, ok: true, text: "Hallo", error: null, ms: 1 });
  await last.locator(".panel-body", { hasText: "Hallo" }).waitFor();
  await last.locator(".line-panel select").selectOption("fr");
  await waitCalls(page, "llm_translate", 2);
  assert.deepEqual((await calls(page, "llm_translate")).map((c) => c.args), [
    { id: 800001, from: "de-DE", lang: "es", text: "l6", context: "l2 \n l3 \n l4 \n l5" },
    { id: 800002, from: "de-DE", lang: "fr", text: "l6", context: "l2 \n l3 \n l4 \n l5" },
  ]);
  // An answer to the earlier language or an explanation answer does not fill the panel; a closed
  // panel takes nothing.
  await fire(page, "llm:translated", { id: 800001, ok: true, text: "Hallo again", error: null, ms: 1 });
  await fire(page, "llm:explained", { id: 800002, ok: true, text: "wrong kind", error: null, ms: 1 });
  await fire(page, "llm:translated", { id: 800002, ok: false, text: null, error: null, ms: 1 });
  await last.locator(".panel-body", { hasText: "⚠ translation failed" }).waitFor();
  await last.getByRole("button", { name: "Close" }).click();
  await fire(page, "llm:translated", { id: 800002, ok: true, text: "late", error: null, ms: 1 });
  assert.equal(await page.locator(".line-panel").count(), 0);

  const first = page.locator('[data-line="1"]');
  await first.hover();
  await first.getByRole("button", { name: "Explain" }).click();
  await first.locator(".panel-body", { hasText: "⚠ The summaries and explanations model is not downloaded yet." }).waitFor();
  assert.deepEqual((await calls(page, "llm_explain"))[0].args, { id: 800003, text: "l1", context: null, translation: null, lang: null });
  await context.close();
});

test("long sources and tags keep the list's width; the export name keeps a title with a slash whole", async () => {
  const longName = `${"recording-".repeat(21)}abcdef.wav`;
  assert.equal(longName.length, 220);
  const sessions = [row(3, { kind: "file", source: longName, tags: "x".repeat(300) })];
  const { page, context } = await openLibrary({
    library_list: { value: sessions },
    library_get: { value: detail(3, [line(1, `see ${"y".repeat(400)}`)], { kind: "file", source: longName, title: "Meeting 3/4" }) },
    "dialog:save": { value: null },
  });
  const list = page.locator(".sessions");
  await page.locator(".session-row").waitFor();
  const widths = (locator) => locator.evaluate((e) => [e.scrollWidth, e.clientWidth]);
  const [listScroll, listClient] = await widths(list);
  assert.equal(listScroll, listClient);
  const chip = page.locator(".session-row .kind-chip");
  assert.equal(await chip.evaluate((e) => getComputedStyle(e).textOverflow), "ellipsis");
  assert.ok((await chip.evaluate((e) => e.scrollWidth > e.clientWidth)), "the chip is cut");

  await page.locator(".session-row").click();
  await page.locator(".line-text").waitFor();
  for (const selector of [".library-view", ".lines", ".meta-row"]) {
    const [scroll, client] = await widths(page.locator(selector));
    assert.equal(scroll, client, selector);
  }
  await page.locator(".detail-head").getByRole("button", { name: "TXT" }).click();
  await page.locator(".detail-head").getByRole("button", { name: "DOCX" }).click();
  await page.waitForFunction(() => window.__mockCalls.filter((m) => m.kind === "dialog").length >= 2);
  assert.deepEqual((await messages(page, "dialog")).map((m) => m.options.defaultPath), ["Meeting 3-4.txt", "Meeting 3-4.docx"]);
  await context.close();
});
