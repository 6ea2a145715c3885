import assert from "node:assert/strict";
import { test } from "node:test";
import {
  buildSegmentSrt, buildWordSrt, docxParagraphs, exportBaseName, formatSrtTime, SECTION_BREAK_TEXT, turnsText,
} from "../../src/lib/exports.ts";
import {
  fileName, interpretFileResult, isAudioPath, libraryRecord, mergeFileSegment, stripTags, TAG_TOKEN, withSegment,
  wordSpeakerRuns,
} from "../../src/lib/filejob.ts";

test("formatSrtTime", () => {
  for (const [sec, text] of [
    [3661.5, "01:01:01,500"], [0.0004, "00:00:00,000"], [0.0005, "00:00:00,001"], [-3, "00:00:00,000"],
    [360000, "100:00:00,000"], [59.9999, "00:01:00,000"], [undefined, "00:00:00,000"], [NaN, "00:00:00,000"],
  ]) assert.equal(formatSrtTime(sec), text, `${sec}`);
});

test("base names and the extension rule", () => {
  for (const [name, base] of [
    ["meeting.final.mp3", "meeting.final"], ["take", "take"], ["take.", "take."], ["a.b", "a"], ["x.WAV", "x"],
  ]) assert.equal(exportBaseName(name), base, name);
  for (const [path, name] of [["/home/a/talk.wav", "talk.wav"], ["D:\\Audio\\x.mp3", "x.mp3"], ["plain.ogg", "plain.ogg"]]) {
    assert.equal(fileName(path), name);
  }
  for (const [path, ok] of [
    ["TALK.WAV", true], ["/a/b.flac", true], ["x.m4a", true], ["x.aac", true], ["x.ogg", true], ["x.mp3", true],
    ["notes.txt", false], ["/a/folder", false], ["D:\\Audio.old\\take", false], ["/a/x.wav/", false], ["x.opus", false],
  ]) assert.equal(isAudioPath(path), ok, path);
});

test("tag tokens are removed from words and text", () => {
  for (const [w, tag] of [["<en>", true], ["<unk>", true], ["<en-US>", true], ["<a>", false], ["<abcdefg>", false], ["<1a>", false]]) {
    assert.equal(TAG_TOKEN.test(w), tag, w);
  }
  assert.equal(stripTags("<en> Hello   world "), "Hello world");
  assert.equal(stripTags("a <a> b <abcdefg> c<unk>d"), "a <a> b <abcdefg> cd");
});

const w = (word, start, end, speaker) => (speaker === undefined ? { w: word, start, end } : { w: word, start, end, speaker });

test("wordSpeakerRuns joins runs of one speaker; none without speakers", () => {
  assert.equal(wordSpeakerRuns([w("a", 0, 1), w("b", 1, 2, null)]), undefined);
  assert.deepEqual(wordSpeakerRuns([w("a", 0, 1, 0), w("b", 1, 2, 0), w("c", 2, 3), w("d", 3, 4, null), w("e", 4, 5, 1)]), [
    { speaker: 0, text: "a b" }, { speaker: null, text: "c d" }, { speaker: 1, text: "e" },
  ]);
});

const seg = (seq, partial, turns, extra = {}) => ({ seq, epoch: 0, start: seq, end: seq + 1, text: "", turns, partial, ...extra });

test("mergeFileSegment keeps finals, replaces partials and sorts by seq", () => {
  const final1 = seg(1, false, [{ speaker: 0, text: "one" }]);
  const list = [final1];
  assert.equal(mergeFileSegment(list, seg(1, true, [{ speaker: 0, text: "late" }])), list);
  const partial0 = seg(0, true, [{ speaker: 0, text: "ze" }]);
  const merged = mergeFileSegment(mergeFileSegment(list, partial0), seg(0, false, [{ speaker: 1, text: "zero " }]));
  assert.deepEqual(merged.map((s) => [s.seq, s.partial]), [[0, false], [1, false]]);
  const job = withSegment({ id: 1, chunks: [final1] }, seg(2, true, [{ speaker: 0, text: "two" }], { epoch: 1 }));
  assert.equal(job.text, "onetwo");
  assert.deepEqual(job.turns[1], { speaker: 0, text: "two", epoch: 1, start: 2, end: 3 });
});

test("word cues close at the gap, span, length and speaker limits, not at the bounds", () => {
  // A gap of exactly 0.7 s and a span of exactly 4.5 s stay in one cue.
  assert.equal(buildWordSrt([w("a", 0.1, 0.5), w("b", 1.2, 1.5), w("c", 1.6, 4.6)]),
    "1\n00:00:00,100 --> 00:00:04,600\na b c\n");
  assert.equal(buildWordSrt([w("a", 0.1, 0.5), w("b", 1.201, 1.5)]).split("\n\n").length, 2);
  assert.equal(buildWordSrt([w("a", 0, 0.5), w("b", 0.6, 4.501)]).split("\n\n").length, 2);
  // Speakers: a change of speaker (null counting as a speaker of its own) starts a cue.
  assert.equal(buildWordSrt([w("hi", 0, 0.5, 0), w("yo", 0.5, 1, 1), w("x", 1, 1.2)]),
    "1\n00:00:00,000 --> 00:00:00,500\nSpeaker 1: hi\n\n2\n00:00:00,500 --> 00:00:01,000\nSpeaker 2: yo\n\n" +
    "3\n00:00:01,000 --> 00:00:01,200\nx\n");
  // Length: 17 words of 4 letters count 85 after the 17th; the 17th still joins at 80.
  const words = Array.from({ length: 18 }, (_, i) => w("abcd", i * 0.1, i * 0.1 + 0.05));
  const cues = buildWordSrt(words).split("\n\n");
  assert.equal(cues.length, 2);
  assert.equal(cues[0].split("\n")[2].split(" ").length, 17);
  assert.equal(buildWordSrt([]), "");
});

test("segment cues skip partial, empty and zero-length segments", () => {
  const srt = buildSegmentSrt([
    seg(0, false, [{ speaker: 0, text: " Hi " }, { speaker: null, text: "there" }], { start: 1, end: 2.5 }),
    seg(1, true, [{ speaker: 0, text: "partial" }]),
    seg(2, false, []),
    seg(3, false, [{ speaker: 1, text: "zero" }], { start: 5, end: 5 }),
    seg(4, false, [{ speaker: 1, text: "last" }], { start: 6, end: 7 }),
  ]);
  assert.equal(srt, "1\n00:00:01,000 --> 00:00:02,500\nSpeaker 1: Hi\nthere\n\n2\n00:00:06,000 --> 00:00:07,000\nSpeaker 2: last\n");
});

test("TXT and DOCX paragraphs mark later sections", () => {
  const turns = [
    { speaker: 0, text: " a ", epoch: 1 }, { speaker: null, text: "b", epoch: 1 }, { speaker: 1, text: "c", epoch: 2 },
    { speaker: 0, text: "d", epoch: 0 },
  ];
  assert.equal(turnsText(turns), `\n${SECTION_BREAK_TEXT}\nSpeaker 1:  a \nb\n\n${SECTION_BREAK_TEXT}\nSpeaker 2: c\nSpeaker 1: d`);
  assert.deepEqual(docxParagraphs(turns), [
    { label: null, text: SECTION_BREAK_TEXT }, { label: "Speaker 1", text: " a " }, { label: null, text: "b" },
    { label: null, text: SECTION_BREAK_TEXT }, { label: "Speaker 2", text: "c" }, { label: "Speaker 1", text: "d" },
  ]);
});

test("file results", () => {
  assert.deepEqual(interpretFileResult({ id: 1, ok: false, error: null }).changes, { status: "error", error: "failed" });
  assert.deepEqual(interpretFileResult({ id: 1, ok: false, error: "bad file" }).changes, { status: "error", error: "bad file" });
  const broken = interpretFileResult({ id: 1, ok: true, json: "[{" });
  assert.equal(broken.changes.status, "error");
  assert.ok(broken.changes.error.length > 0);
  assert.equal(broken.save, false);
  const plain = interpretFileResult({
    id: 1, ok: true,
    json: JSON.stringify([{ text: "<en> Hello   world ", words: [w("<en>", 0, 0), w("Hello", 0, 1), w("world", 1, 2)] }]),
  });
  assert.deepEqual(plain.changes, { status: "done", text: "Hello world", words: [w("Hello", 0, 1), w("world", 1, 2)], turns: undefined });
  assert.deepEqual(interpretFileResult({ id: 1, ok: true, json: null }).changes, { status: "done", text: "", words: [], turns: undefined });
  const chunks = [seg(0, false, [{ speaker: 0, text: "Hi" }], { epoch: 1 })];
  const vibe = interpretFileResult({ id: 1, ok: true, json: JSON.stringify([{ model: "vibevoice", text: "Hi", chunks }]) });
  assert.deepEqual(vibe.changes.turns, [{ speaker: 0, text: "Hi", epoch: 1, start: 0, end: 1 }]);
  assert.equal(vibe.changes.duration, undefined);
  assert.equal(vibe.changes.error, undefined);
  // A file cut short: what was transcribed is done and saved, and the reason shown with it.
  const cut = interpretFileResult({ id: 1, ok: true, json: JSON.stringify([{ model: "vibevoice", text: "Hi", chunks }]), error: "stopped" });
  assert.deepEqual([cut.changes.status, cut.changes.text, cut.changes.error, cut.save], ["done", "Hi", "stopped", true]);
});

test("library records of finished jobs", () => {
  const words = [w("Hello", 0, 1, 0), w("world", 1, 2.4996, 1)];
  assert.deepEqual(libraryRecord({ id: 1 }, "Hello world", words, wordSpeakerRuns(words)), {
    lines: [
      { speaker: 0, text: "Hello", epoch: null, startSec: null, endSec: null },
      { speaker: 1, text: "world", epoch: null, startSec: null, endSec: null },
    ],
    durationMs: 2500, words: 2,
  });
  assert.deepEqual(libraryRecord({ id: 1 }, "just text here", [], undefined), {
    lines: [{ speaker: null, text: "just text here", epoch: null, startSec: null, endSec: null }], durationMs: null, words: 3,
  });
  const chunks = [seg(0, false, [{ speaker: 0, text: "a" }, { speaker: 1, text: "b" }], { epoch: 2, start: 1, end: 2 })];
  const vibe = libraryRecord({ id: 1, chunks, duration: 12.3456 }, "a b", [], undefined);
  assert.equal(vibe.durationMs, 12346);
  assert.deepEqual(vibe.lines[1], { speaker: 1, text: "b", epoch: 2, startSec: 1, endSec: 2 });
});

test("a session's export name keeps its whole title", async () => {
  const { exportName } = await import("../../src/lib/library.ts");
  for (const [title, name] of [
    ["Meeting 3/4", "Meeting 3-4.txt"], [" Weekly ", "Weekly.txt"], ["", "session.txt"], ["..", "session.txt"],
    ["a\\b:c*d?e\"f<g>h|i", "a-b-c-d-e-f-g-h-i.txt"], ["tab\there\n", "tab-here-.txt"], ["/", "-.txt"],
  ]) assert.equal(exportName(title, "txt"), name, JSON.stringify(title));
});
