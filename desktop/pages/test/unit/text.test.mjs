import assert from "node:assert/strict";
import { test } from "node:test";
import {
  countWords, formatBytes, formatDuration, highlightRuns, installedVoiceKind, languageName,
  neededVoicePack, normalizeTranslateLang, sourceLabel, titleCase,
} from "../../src/lib/text.ts";

test("formatBytes uses decimal units", () => {
  for (const [bytes, text] of [
    [0, "0 B"], [999, "999 B"], [1000, "1 KB"], [1499, "1 KB"], [999_499, "999 KB"],
    [1_000_000, "1 MB"], [1_000_000_000 - 1, "1000 MB"], [1_000_000_000, "1.0 GB"], [2_560_000_000, "2.6 GB"],
  ]) assert.equal(formatBytes(bytes), text, `${bytes}`);
});

test("formatDuration", () => {
  for (const [ms, text] of [
    [undefined, ""], [999, ""], [1000, "1s"], [59_499, "59s"], [59_500, "1m 0s"], [61_000, "1m 1s"],
    [3_599_000, "59m 59s"], [3_600_000, "1h 0m"], [3_725_000, "1h 2m"],
  ]) assert.equal(formatDuration(ms), text, `${ms}`);
});

test("normalizeTranslateLang maps names, cases and regions to listed codes", () => {
  for (const [value, code] of [
    ["Spanish", "es"], ["pt-BR", "pt"], ["ZH-tw", "zh-TW"], ["zh_CN", "zh"], ["  fr  ", "fr"],
    ["Klingon", ""], ["", ""], [null, ""], ["traditional chinese", "zh-TW"], ["xx-YY", ""],
  ]) assert.equal(normalizeTranslateLang(value), code, `${value}`);
});

test("language names, sources, words and voices", () => {
  assert.equal(languageName("yue"), "Cantonese");
  assert.equal(languageName("qq"), "qq");
  const devices = [{ id: "mic-1", label: "USB Mic" }];
  assert.equal(sourceLabel("", devices), "Microphone");
  assert.equal(sourceLabel("sys:out", devices), "System audio");
  assert.equal(sourceLabel("mic-1", devices), "USB Mic");
  assert.equal(sourceLabel("gone", devices), "Microphone");
  assert.equal(countWords("  one two\tthree\n "), 3);
  assert.equal(countWords("   "), 0);
  assert.equal(titleCase("press Listen to download the speech model"), "Press Listen To Download The Speech Model");
  assert.equal(installedVoiceKind("de", new Set(["tts-hq", "tts-basic"])), "hq");
  assert.equal(installedVoiceKind("bn", new Set(["tts-hq"])), null);
  assert.equal(neededVoicePack("da"), "tts-hq");
  assert.equal(neededVoicePack("en"), "tts-basic");
  assert.equal(neededVoicePack("tl"), null);
});

test("highlight runs keep markup as text", () => {
  assert.deepEqual(highlightRuns("a [<b>] c"), [
    { text: "a ", mark: false }, { text: "<b>", mark: true }, { text: " c", mark: false },
  ]);
});
