import assert from "node:assert/strict";
import { test } from "node:test";
import {
  findSentenceEnd, lineText, longLineSplitPoint, splitCurrentAt, splitParts, takeLine, takePiece,
} from "../../src/lib/commit.ts";

// A live transcript driven by the commit rules, with its own clock.
function transcript({ sentenceCuts = true } = {}) {
  const live = { current: "", parts: [], startedAt: null };
  const lines = [];
  let key = 0;
  let seq = 0;
  const t = { now: 1000 };
  const ctx = {
    live,
    lines,
    sentenceCuts,
    now: () => t.now,
    commit: () => {
      const line = takeLine(live, t.now, ++key);
      if (line) lines.push(line);
    },
  };
  return {
    live, lines, ctx, t,
    piece: (text, eou = false) => takePiece(ctx, { text, eou, seq: seq++ }, 1),
    texts: () => lines.map(lineText),
  };
}

test("sentence ends: abbreviations, initials and double dots never end a sentence", () => {
  for (const [text, end] of [
    ["Hello world.", 0],
    ["Hello world. How", 13],
    ["Mr. Smith went home. Then", 21],
    ["Mrs. Jones. Then", 12],
    ["So did I. Then", 0],
    ["U.S. Army", 0],
    ["No. 5 is", 0],
    ["vs. them", 0],
    ["Wait... so", 0],
    ["e.g. this", 5],
    ["dr. who", 4],
    ["Vs. them", 4],
    ["NO. way", 4],
    ["No? Yes", 4],
    ["Wait... what? Yes", 14],
    ['He said "Go." Then', 14],
    ["He said (No.) then", 0],
    ["Yes.\u00a0\u00a0Then", 6],
    ["你好。世", 3],
    ["好！」", 2],
    ["Go!", 0],
  ]) assert.equal(findSentenceEnd(text), end, JSON.stringify(text));
});

test("per-sentence cuts of the examples", () => {
  for (const [pieces, lines, current] of [
    [["Hello world."], [], "Hello world."],
    [["Hello world.", " How"], ["Hello world. "], "How"],
    [["Mr. Smith went home. Then"], ["Mr. Smith went home. "], "Then"],
    [["So did I. Then"], [], "So did I. Then"],
    [["e.g. this"], ["e.g. "], "this"],
    [["Wait... what? Yes"], ["Wait... what? "], "Yes"],
    [["你好", "。世"], ["你好。"], "世"],
  ]) {
    const tr = transcript();
    for (const p of pieces) tr.piece(p);
    assert.deepEqual(tr.texts(), lines, pieces.join("|"));
    assert.equal(tr.live.current, current, pieces.join("|"));
    assert.equal(tr.live.parts.map((p) => p.text).join(""), current, "parts follow the text");
  }
});

test("a piece of ten sentences gives eight lines; the rest waits, dated from the last cut", () => {
  const tr = transcript();
  tr.piece("Start");
  tr.t.now = 5000;
  const words = ["One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"];
  tr.piece(" " + words.map((w) => `${w} here.`).join(" "));
  assert.deepEqual(tr.texts(), ["Start One here. ", ...words.slice(1, 8).map((w) => `${w} here. `)]);
  assert.equal(tr.live.current, "Nine here. Ten here.");
  assert.equal(tr.lines[0].at, 1000);
  assert.equal(tr.lines[1].at, 5000);
  assert.equal(tr.live.startedAt, 5000);
  // The piece was divided: every line carries its seq.
  assert.deepEqual(tr.lines[3].parts, [{ seq: 1, text: "Four here. ", gen: 1 }]);
  // The next piece continues the cuts.
  tr.piece(" Eleven");
  assert.deepEqual(tr.texts().slice(8), ["Nine here. ", "Ten here. "]);
  assert.equal(tr.live.current, "Eleven");
});

test("without per-sentence translation sentences are cut only in long lines", () => {
  const a = (n) => "a".repeat(n);
  const firstSentence = `${a(30)}. `; // 31 characters and a blank
  for (const [name, text, point] of [
    ["short text", "Hello world. How are you", 0],
    ["332 with a 31-character sentence", firstSentence + a(332 - firstSentence.length), 0],
    ["301 cut after the last sentence end", `${a(60)}. ${a(40)}! ${a(301 - 104)}`, 104],
    ["two blanks after the mark: the first is the cut", `${a(60)}.  ${a(300)}`, 62],
    ["431 with one blank at 100", `${a(100)} ${a(330)}`, 420],
    ["blank past 150", `${a(200)} ${a(250)}`, 201],
    ["blank at 420 stays with the head", `${a(420)} ${a(20)}`, 421],
    ["exactly 420 without a sentence end", a(420), 0],
    ["a surrogate pair at 419/420 is not split", `${a(419)}😀${a(20)}`, 419],
  ]) assert.equal(longLineSplitPoint(text), point, name);

  const tr = transcript({ sentenceCuts: false });
  tr.piece("x".repeat(420));
  assert.deepEqual(tr.texts(), []);
  tr.piece("abc. de");
  assert.equal(tr.lines[0] && lineText(tr.lines[0]).length, 425);
  assert.equal(tr.live.current, "de");
});

test("at most eight long-line cuts per piece", () => {
  const tr = transcript({ sentenceCuts: false });
  const word = "abcdefghi "; // 10 characters
  tr.piece(word.repeat(500));
  assert.equal(tr.lines.length, 8);
  for (const line of tr.lines) assert.equal(lineText(line).length, 420);
  assert.equal(tr.live.current.length, 5000 - 8 * 420);
});

test("a final piece is never cut", () => {
  const tr = transcript();
  const long = "Yes. No. Maybe. ".repeat(31) + "end"; // 499 characters
  assert.equal(tr.piece(long + "!", true), false);
  assert.deepEqual(tr.texts(), [long + "!"]);
  assert.equal(lineText(tr.lines[0]).length, 500);
  assert.equal(tr.live.current, "");
  assert.equal(tr.live.startedAt, null);
});

test("leading marks join the previous unfinished line", () => {
  const tr = transcript();
  tr.piece("Hello world", true);
  tr.lines[0].dbId = 7;
  tr.piece(". How are you");
  assert.deepEqual(tr.texts(), ["Hello world."]);
  assert.equal(tr.lines[0].dbId, 7, "the copy keeps the library id");
  assert.equal(tr.lines[0].key, 1, "and the identity");
  assert.deepEqual(tr.lines[0].parts, [{ seq: 0, text: "Hello world.", gen: 1 }]);
  assert.equal(tr.live.current, "How are you");

  const done = transcript({ sentenceCuts: false });
  done.piece("Is it?", true);
  done.piece(". How");
  assert.deepEqual(done.texts(), ["Is it?"]);
  assert.equal(done.live.current, ". How");

  // Only while nothing is current.
  const open = transcript();
  open.piece("Hello", true);
  open.piece("there");
  open.piece(", you");
  assert.equal(open.live.current, "there, you");
});

test("splitting parts keeps the seq on both sides; a blank head commits nothing", () => {
  const parts = [{ seq: 1, text: "ab" }, { seq: 2, text: "cde" }, { seq: 3, text: "f" }];
  assert.deepEqual(splitParts(parts, 3), [
    [{ seq: 1, text: "ab" }, { seq: 2, text: "c" }],
    [{ seq: 2, text: "de" }, { seq: 3, text: "f" }],
  ]);
  assert.deepEqual(splitParts(parts, 5), [parts.slice(0, 2), parts.slice(2)]);
  assert.deepEqual(splitParts(parts, 0), [[], parts]);

  const tr = transcript();
  tr.live.current = "   abc";
  tr.live.parts = [{ seq: 4, text: "   abc" }];
  splitCurrentAt(tr.ctx, 3);
  assert.deepEqual(tr.lines, []);
  assert.equal(tr.live.current, "abc");
  assert.deepEqual(tr.live.parts, [{ seq: 4, text: "abc" }]);
});

test("a committed line keeps its parts as they came and the VibeVoice details", () => {
  const live = { current: " hi ", parts: [{ seq: 1, text: " hi " }], startedAt: null };
  const line = takeLine(live, 42, 9, { speaker: 2, epoch: 1, start: 3.5, end: 6 });
  assert.deepEqual(line, {
    key: 9, at: 42, parts: [{ seq: 1, text: " hi " }], nativeSpeaker: 2, epoch: 1, startSec: 3.5, endSec: 6,
  });
  assert.deepEqual(live, { current: "", parts: [], startedAt: null });
  assert.equal(takeLine({ current: "  ", parts: [], startedAt: 5 }, 42, 10), null);
});
