import assert from "node:assert/strict";
import { test } from "node:test";
import { answer, calls, fire, openPage, sharedBrowser } from "./harness.mjs";

const env = sharedBrowser();

const LIBRARY = {
  transcribe_file: { value: null },
  library_start_session: { value: 41 },
  library_add_line: { value: 1 },
  library_end_session: { value: true },
  library_set_summary: { value: null },
  save_text_file: { value: null },
  save_docx: { value: null },
};

const messages = (page, kind) => page.evaluate((k) => window.__mockCalls.filter((m) => m.kind === k), kind);
const waitCalls = (page, cmd, n) =>
  page.waitForFunction(([c, k]) => window.__mockCalls.filter((m) => m.cmd === c).length >= k, [cmd, n]);
const word = (w, start, end, speaker) => ({ w, start, end, speaker });
const result = (id, record) => ({ id, ok: true, json: JSON.stringify([record]), error: null });

test("dropped files: only audio is queued, the view switches, rejections show on the card", async () => {
  const { page, context, problems } = await openPage(env.browser, env.server, {
    scenario: {
      ...LIBRARY,
      transcribe_file: { errorTimes: 1, error: "inference worker is not running", value: null },
      "dialog:open": { deferred: true },
    },
  });
  await page.getByText("Ready", { exact: true }).waitFor();
  await fire(page, "window:drag-drop", { kind: "over", paths: [] });
  await page.locator(".root.drag-over").waitFor();
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/a/notes.txt", "/a/folder", "D:\\Audio.old\\take"] });
  assert.equal(await page.locator(".root.drag-over").count(), 0);
  assert.equal(await page.locator(".files-view").count(), 0, "nothing accepted, the view stays");

  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/a/TALK.WAV", "/a/readme.md", "/b/<img src=x>.mp3"] });
  await page.locator(".files-view").waitFor();
  await waitCalls(page, "transcribe_file", 2);
  assert.deepEqual((await calls(page, "transcribe_file")).map((c) => c.args), [
    { id: 1, path: "/a/TALK.WAV", lang: null },
    { id: 2, path: "/b/<img src=x>.mp3", lang: null },
  ]);
  const first = page.locator('[data-job="1"]');
  await first.getByText("inference worker is not running").waitFor();
  assert.equal(await first.locator(".job-status").textContent(), "error");
  assert.equal(await page.locator('[data-job="2"] .job-name').textContent(), "<img src=x>.mp3");
  assert.equal(await page.locator(".nav-item .badge").textContent(), "2");

  await fire(page, "file:start", { id: 2 });
  await fire(page, "file:start", { id: 99 });
  assert.equal(await page.locator('[data-job="2"] .job-status').textContent(), "working");
  await fire(page, "file:result", { id: 2, ok: false, json: null, error: null });
  await page.locator('[data-job="2"] .job-error', { hasText: "failed" }).waitFor();

  // Picking: a list, a single path, a cancelled dialog.
  for (const picked of [["/c/one.ogg", "/c/two.txt"], "/c/three.aac", null]) {
    await page.getByRole("button", { name: "browse…" }).click();
    await answer(page, "dialog:open", true, picked);
  }
  await page.locator('[data-job="4"]').waitFor();
  assert.deepEqual((await calls(page, "transcribe_file")).slice(2).map((c) => [c.args.id, c.args.path]), [[3, "/c/one.ogg"], [4, "/c/three.aac"]]);
  const opens = (await page.evaluate(() => window.__mockCalls)).filter((m) => m.dialog === "open");
  assert.deepEqual(opens[0].options, {
    title: "Choose audio files to transcribe", multiple: true,
    filters: [{ name: "Audio", extensions: ["wav", "mp3", "m4a", "aac", "flac", "ogg"] }],
  });
  assert.equal(opens.length, 3);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a finished job is shown with its speakers and saved to the library line by line", async () => {
  const { page, context } = await openPage(env.browser, env.server, {
    scenario: { ...LIBRARY, library_add_line: { deferred: true } },
  });
  await page.getByText("Ready", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Files" }).click();
  await page.getByText("Transcripts appear here with TXT, SRT, and DOCX export.", { exact: false }).waitFor();
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/rec/meeting.final.mp3"] });
  await fire(page, "file:start", { id: 1 });
  await fire(page, "file:result", result(1, {
    text: "<en> Hello there  general ",
    words: [word("<en>", 0, 0, 0), word("Hello", 0, 0.5, 0), word("there", 0.6, 1, 0), word("general", 1.2, 2.0004, 1)],
  }));
  const card = page.locator('[data-job="1"]');
  await card.locator(".job-status", { hasText: "done" }).waitFor();
  assert.deepEqual(await card.locator(".transcript p").allTextContents(), ["Speaker 1 Hello there", "Speaker 2 general"]);

  // Each line waits for the answer to the one before.
  await waitCalls(page, "library_add_line", 1);
  await page.waitForTimeout(50);
  assert.equal((await calls(page, "library_add_line")).length, 1);
  await answer(page, "library_add_line", true, 1);
  await waitCalls(page, "library_add_line", 2);
  await answer(page, "library_add_line", true, 2);
  await waitCalls(page, "library_end_session", 1);
  assert.deepEqual((await calls(page, "library_start_session"))[0].args, { kind: "file", source: "meeting.final.mp3" });
  assert.deepEqual((await calls(page, "library_add_line")).map((c) => c.args), [
    { session: 41, at: null, speaker: 0, text: "Hello there", epoch: null, startSec: null, endSec: null },
    { session: 41, at: null, speaker: 1, text: "general", epoch: null, startSec: null, endSec: null },
  ]);
  assert.deepEqual((await calls(page, "library_end_session"))[0].args, { session: 41, durationMs: 2000, words: 3 });

  // An empty transcript ends done and writes nothing.
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/rec/silence.wav"] });
  await fire(page, "file:result", result(2, { text: " <unk> ", words: [] }));
  await page.locator('[data-job="2"] .job-status', { hasText: "done" }).waitFor();
  await page.waitForTimeout(50);
  assert.equal((await calls(page, "library_start_session")).length, 1);
  await context.close();
});

test("exports: titled dialogs, proposed names, TXT, SRT and DOCX contents, the save told, a cancelled dialog, a failed write", async () => {
  const { page, context } = await openPage(env.browser, env.server, {
    scenario: {
      ...LIBRARY,
      "dialog:save": { deferred: true },
      save_docx: { error: "could not write /out/meeting.final.docx: Permission denied" },
    },
  });
  await page.getByText("Ready", { exact: true }).waitFor();
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["C:\\rec\\meeting.final.mp3"] });
  await fire(page, "file:result", result(1, {
    text: "Hi all", words: [word("Hi", 0, 0.4, 0), word("all", 0.5, 1, 1)],
  }));
  const card = page.locator('[data-job="1"]');
  await card.getByRole("button", { name: "TXT" }).click();
  await answer(page, "dialog:save", true, "/out/meeting.final.txt");
  await waitCalls(page, "save_text_file", 1);
  assert.deepEqual((await calls(page, "save_text_file"))[0].args, { path: "/out/meeting.final.txt", contents: "Speaker 1: Hi\nSpeaker 2: all" });
  await card.getByRole("status").getByText("Saved to /out/meeting.final.txt", { exact: true }).waitFor();

  await card.getByRole("button", { name: "SRT" }).click();
  await answer(page, "dialog:save", true, null);
  await card.getByRole("button", { name: "DOCX" }).click();
  await answer(page, "dialog:save", true, "/out/meeting.final.docx");
  await page.locator(".toast-text", { hasText: "could not write /out/meeting.final.docx: Permission denied" }).waitFor();
  assert.equal((await calls(page, "save_text_file")).length, 1, "the cancelled SRT dialog wrote nothing");
  assert.deepEqual((await calls(page, "save_docx"))[0].args, {
    path: "/out/meeting.final.docx", title: "meeting.final",
    paragraphs: [{ label: "Speaker 1", text: "Hi" }, { label: "Speaker 2", text: "all" }],
  });
  // Only what was written is told as saved.
  assert.equal(await card.getByRole("status").textContent(), "Saved to /out/meeting.final.txt");
  assert.deepEqual((await messages(page, "dialog")).map((m) => m.options), [
    { title: "Save the transcript as text", defaultPath: "meeting.final.txt", filters: [{ name: "TXT", extensions: ["txt"] }] },
    { title: "Save the transcript as subtitles", defaultPath: "meeting.final.srt", filters: [{ name: "SRT", extensions: ["srt"] }] },
    { title: "Save the transcript as a Word document", defaultPath: "meeting.final.docx",
      filters: [{ name: "Word document", extensions: ["docx"] }] },
  ]);
  await context.close();
});

test("VibeVoice progress, sections and segment SRT", async () => {
  const { page, context } = await openPage(env.browser, env.server, {
    scenario: { ...LIBRARY, "dialog:save": { value: "/out/x.srt" } },
  });
  await page.getByText("Ready", { exact: true }).waitFor();
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/rec/talk.flac"] });
  const chunk = (seq, epoch, partial, text, speaker = 0) =>
    ({ seq, epoch, start: seq * 2, end: seq * 2 + 1.5, text, turns: [{ speaker, text }], partial, timing_quality: "approx" });
  await fire(page, "file:vibevoice", { id: 1, chunk: chunk(1, 1, true, "Par") });
  await fire(page, "file:vibevoice", { id: 1, chunk: chunk(0, 0, false, "Zero. ") });
  await fire(page, "file:vibevoice", { id: 1, chunk: chunk(1, 1, false, "One.", 1) });
  await fire(page, "file:vibevoice", { id: 1, chunk: chunk(1, 1, true, "Late") });
  await fire(page, "file:vibevoice", { id: 7, chunk: chunk(0, 0, false, "other job") });
  const card = page.locator('[data-job="1"]');
  assert.deepEqual(await card.locator(".transcript p").allTextContents(), [
    "Speaker 1 Zero. ", "New section. Speaker numbers restart here.", "Speaker 2 One.",
  ]);
  await card.getByText("Times are approximate. Speaker numbers restart at each new section.").waitFor();
  assert.equal(await card.locator(".job-status").textContent(), "queued");

  const chunks = [chunk(0, 1, false, "First"), chunk(1, 1, false, "Second", 1)];
  await fire(page, "file:result", result(1, { model: "vibevoice", text: "First Second", chunks }));
  await card.getByRole("button", { name: "SRT" }).click();
  await waitCalls(page, "save_text_file", 1);
  assert.equal((await calls(page, "save_text_file"))[0].args.contents,
    "1\n00:00:00,000 --> 00:00:01,500\nSpeaker 1: First\n\n2\n00:00:02,000 --> 00:00:03,500\nSpeaker 2: Second\n");
  await waitCalls(page, "library_end_session", 1);
  assert.deepEqual((await calls(page, "library_add_line"))[0].args,
    { session: 41, at: null, speaker: 0, text: "First", epoch: 1, startSec: 0, endSec: 1.5 });
  assert.deepEqual((await calls(page, "library_end_session"))[0].args, { session: 41, durationMs: null, words: 2 });
  await context.close();
});

test("a VibeVoice file that stopped part way keeps its windows, saved, with the reason shown", async () => {
  const { page, context } = await openPage(env.browser, env.server, { scenario: LIBRARY });
  await page.getByText("Ready", { exact: true }).waitFor();
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/rec/long.wav"] });
  const chunk = (seq, text) =>
    ({ seq, epoch: 0, start: seq * 2.9, end: seq * 2.9 + 2.9, text, turns: [{ speaker: 0, text }], partial: false });
  const reason = "Transcribed up to 0:05. The rest of the file was not transcribed: audio contains non-finite samples";
  const chunks = [chunk(0, "One. "), chunk(1, "Two.")];
  await fire(page, "file:result",
    { id: 1, ok: true, json: JSON.stringify([{ model: "vibevoice", text: "One. Two.", chunks, duration: 5.8 }]), error: reason });
  const card = page.locator('[data-job="1"]');
  await card.locator(".job-error", { hasText: reason }).waitFor();
  assert.deepEqual(await card.locator(".transcript p").allTextContents(), ["Speaker 1 One. ", "Speaker 1 Two."]);
  assert.equal(await card.locator(".job-status").textContent(), "done");
  await waitCalls(page, "library_end_session", 1);
  assert.deepEqual((await calls(page, "library_add_line")).map((c) => c.args.text), ["One. ", "Two."]);
  assert.deepEqual((await calls(page, "library_end_session"))[0].args, { session: 41, durationMs: 5800, words: 2 });
  await context.close();
});

test("job summaries: only with the summaries model, matched by id, stored once the session exists", async () => {
  const none = await openPage(env.browser, env.server, { scenario: LIBRARY });
  await fire(none.page, "window:drag-drop", { kind: "drop", paths: ["/a/a.wav"] });
  await fire(none.page, "file:result", result(1, { text: "x", words: [] }));
  await none.page.locator(".job-status", { hasText: "done" }).waitFor();
  assert.equal(await none.page.getByRole("button", { name: "Summarize" }).count(), 0);
  await none.context.close();

  const ai = { engine: true, translate: true, assistant: true, translateModel: false, translateBetterModel: false, assistantModel: true };
  const { page, context } = await openPage(env.browser, env.server, {
    scenario: { ...LIBRARY, ai_status: { value: ai }, llm_summarize: { value: null }, library_start_session: { deferred: true } },
  });
  await fire(page, "window:drag-drop", { kind: "drop", paths: ["/a/a.wav", "/a/b.wav"] });
  await fire(page, "file:result", result(1, { text: "first text", words: [] }));
  await fire(page, "file:result", result(2, { text: "second text", words: [] }));
  const first = page.locator('[data-job="1"]');
  const second = page.locator('[data-job="2"]');
  await first.getByRole("button", { name: "Summarize" }).click();
  await second.getByRole("button", { name: "Summarize" }).click();
  await waitCalls(page, "llm_summarize", 2);
  assert.deepEqual((await calls(page, "llm_summarize")).map((c) => c.args), [{ id: 1, text: "first text" }, { id: 2, text: "second text" }]);
  assert.ok(await first.getByRole("button", { name: "…" }).isDisabled());

  // The live summary (0) and the Library's (800000) are not file jobs.
  await fire(page, "llm:summary", { id: 0, ok: true, text: "live", error: null, ms: 1 });
  await fire(page, "llm:summary", { id: 800000, ok: true, text: "library", error: null, ms: 1 });
  // Before the job's library session exists: shown, not stored.
  await fire(page, "llm:summary", { id: 1, ok: true, text: "Short.", error: null, ms: 5 });
  await first.locator(".job-summary", { hasText: "Short." }).waitFor();
  await answer(page, "library_start_session", true, 51);
  await answer(page, "library_start_session", true, 52);
  await waitCalls(page, "library_end_session", 2);
  await fire(page, "llm:summary", { id: 2, ok: false, text: null, error: null, ms: null });
  await second.locator(".job-summary", { hasText: "⚠ summarization failed" }).waitFor();
  await second.getByRole("button", { name: "Summarize" }).click();
  assert.equal(await second.locator(".job-summary").count(), 0, "a new request clears the summary");
  await fire(page, "llm:summary", { id: 2, ok: true, text: "Second summary", error: null, ms: 5 });
  await waitCalls(page, "library_set_summary", 1);
  assert.deepEqual((await calls(page, "library_set_summary")).map((c) => c.args), [{ session: 52, summary: "Second summary" }]);
  await context.close();
});
