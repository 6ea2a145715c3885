import assert from "node:assert/strict";
import { test } from "node:test";
import {
  barLit, bottomCentre, captionDimmed, captionHasText, captionMainText, captionSourceText, LEVEL_BARS,
  parseStoredPosition, stepFontSize, storedFontSize, subtitleUpdate,
} from "../../src/lib/captions.ts";

const NO_AI = { translate: false, assistant: false };
const state = (over = {}) => ({ current: "", vibePartial: null, lines: [], translations: {}, translateLang: "", ai: NO_AI, ...over });
const line = (text, extra = {}) => ({ parts: [{ seq: 0, text: text.slice(0, 3) }, { seq: 1, text: text.slice(3) }], ...extra });

test("the caption feed's payload", () => {
  assert.deepEqual(subtitleUpdate(state()), { current: "", line: "", translation: null, translate: false });
  // The last line with its parts joined; a VibeVoice line carries its speaker; the translation is the last line's.
  assert.deepEqual(
    subtitleUpdate(state({ current: "and now", lines: [line("first"), line("Hello there", { nativeSpeaker: 1 })], translations: { 0: "eins", 1: "Hallo" } })),
    { current: "and now", line: "Speaker 2: Hello there", translation: "Hallo", translate: false },
  );
  // Pending (null) and missing translations both give null; an earlier line's does not count.
  assert.equal(subtitleUpdate(state({ lines: [line("a"), line("b")], translations: { 0: "x", 1: null } })).translation, null);
  assert.equal(subtitleUpdate(state({ lines: [line("a"), line("b")], translations: { 0: "x" } })).translation, null);
  // A partial VibeVoice chunk replaces `current`: its turns, labelled when they have a speaker.
  const vibePartial = { turns: [{ speaker: 0, text: "Hi." }, { speaker: null, text: "Who?" }, { speaker: 2, text: "Me." }] };
  assert.equal(subtitleUpdate(state({ current: "Hi.Who?Me.", vibePartial })).current, "Speaker 1: Hi. Who? Speaker 3: Me.");
});

test("translate is on with a target language and a model that translates", () => {
  for (const [lang, ai, want] of [
    ["", { translate: true, assistant: true }, false],
    ["de", NO_AI, false],
    ["de", { translate: true, assistant: false }, true],
    ["de", { translate: false, assistant: true }, true],
  ]) {
    assert.equal(subtitleUpdate(state({ translateLang: lang, ai })).translate, want, `${lang} ${JSON.stringify(ai)}`);
  }
});

test("what the overlay shows of a caption", () => {
  const c = (current, line, translation = null, translate = false) => ({ current, line, translation, translate });
  for (const [name, caption, main, dimmed, source] of [
    ["line and current", c("now", "Before."), "Before. now", false, ""],
    ["no line: no leading blank", c("now", ""), "now", false, ""],
    ["no current", c("", "Before."), "Before.", false, ""],
    ["translation pending: the sentence, dimmed", c(" speaking ", "Hello.", null, true), "Hello.", true, "speaking"],
    ["translation arrived", c("speaking", "Hello.", "Hallo.", true), "Hallo.", false, "speaking"],
  ]) {
    assert.equal(captionMainText(caption), main, name);
    assert.equal(captionDimmed(caption), dimmed, name);
    assert.equal(captionSourceText(caption), source, name);
  }
  assert.equal(captionHasText(c("  ", " \n")), false);
  assert.equal(captionHasText(c("", "x")), true);
});

test("font size: the stored value is used unclamped, a step clamps to 14..44", () => {
  for (const [stored, size] of [[null, 22], ["", 22], ["0", 22], ["abc", 22], ["Infinity", 22], ["100", 100], ["30", 30], ["12.5", 12.5]]) {
    assert.equal(storedFontSize(stored), size, String(stored));
  }
  assert.equal(stepFontSize(100, -2), 44);
  assert.equal(stepFontSize(44, 2), 44);
  assert.equal(stepFontSize(14, -2), 14);
  assert.equal(stepFontSize(22, -2), 20);
});

test("a stored position parses only as {x, y} with numbers", () => {
  assert.deepEqual(parseStoredPosition('{"x":40,"y":-50}'), { x: 40, y: -50 });
  for (const bad of ["", "not json", "null", "[1,2]", '{"x":"1","y":2}', '{"x":1}']) assert.equal(parseStoredPosition(bad), null, bad);
});

test("placement near the bottom of the primary monitor, in physical pixels", () => {
  assert.deepEqual(bottomCentre({ x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 1.5 }, { width: 1170, height: 255 }, 96), { x: 375, y: 681 });
  assert.deepEqual(bottomCentre({ x: 0, y: 0, width: 2560, height: 1440, scaleFactor: 2 }, { width: 500, height: 132 }, 72), { x: 1030, y: 1164 });
  // A monitor left of and above the first one.
  assert.deepEqual(bottomCentre({ x: -1280, y: -200, width: 1280, height: 1024, scaleFactor: 1 }, { width: 501, height: 100 }, 72), { x: -890, y: 652 });
});

test("level bars: √level × 18.2 > i", () => {
  const lit = (level) => Array.from({ length: LEVEL_BARS }, (_, i) => barLit(level, i)).filter(Boolean).length;
  for (const [level, n] of [[0, 0], [null, 0], [undefined, 0], [-1, 0], [1e-6, 1], [0.01, 2], [0.25, 10], [0.5102, 13], [0.52, 14], [1, 14]]) {
    assert.equal(lit(level), n, String(level));
  }
});
