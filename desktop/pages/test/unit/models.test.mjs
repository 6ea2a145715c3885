import assert from "node:assert/strict";
import { test } from "node:test";
import {
  activeTranslationPackage, aiRowControl, downloadFailureText, extraModelSize, packSize, percentText, tierSize, withEngine,
  wizardNextLabel, wizardPackSize,
} from "../../src/lib/models.ts";

const NO_AI = { engine: false, translate: false, assistant: false, translateModel: false, translateBetterModel: false, assistantModel: false };
const AI_LIST = [
  ["aiengine", 23], ["translate", 1081], ["translate-better", 4411], ["assistant", 2963], ["tts-basic", 11], ["tts-hq", 140],
];

function state({ downloading = null, dlQueue = [], ai = {}, installed = [], translateModel = "" } = {}) {
  return {
    downloading, dlQueue, dlReceived: 0, dlTotal: 0, models: [], translateModel,
    ai: { ...NO_AI, ...ai },
    aiModels: AI_LIST.map(([quant, sizeMb]) => ({ quant, sizeMb, installed: installed.includes(quant), path: null, active: false })),
  };
}

test("percent text and sizes", () => {
  assert.equal(percentText(37, 100), "37%");
  assert.equal(percentText(2, 3), "67%");
  assert.equal(percentText(0, 0), "…");
  assert.equal(percentText(500, 0), "…");

  const sizes = Object.fromEntries(state().aiModels.map((m) => [m.quant, packSize(m)]));
  assert.deepEqual(sizes, {
    aiengine: "24 MB", translate: "1.1 GB", "translate-better": "4.6 GB", assistant: "3.1 GB", "tts-basic": "12 MB", "tts-hq": "147 MB",
  });
  assert.equal(packSize(undefined), "…");
  assert.equal(tierSize({ sizeMb: 684 }), "684 MB");
  assert.equal(tierSize(undefined), "…");
  for (const [mb, text] of [[1000, "1.00 gigabytes"], [2391, "2.39 gigabytes"], [999, "999 megabytes"], [539, "539 megabytes"], [undefined, "…"]])
    assert.equal(extraModelSize(mb), text, String(mb));

  // The wizard counts the runtime with a package while it is missing, never with the voices.
  assert.equal(wizardPackSize(state(), "translate"), "1.2 GB");
  assert.equal(wizardPackSize(state({ ai: { engine: true } }), "translate"), "1.1 GB");
  assert.equal(wizardPackSize(state(), "tts-hq"), "147 MB");
  assert.equal(wizardPackSize({ ...state(), aiModels: [] }, "translate"), "…");
});

test("the translation package in use", () => {
  for (const [translateModel, betterModel, stored, expected] of [
    [true, true, "good", "translate"],
    [true, true, "better", "translate-better"],
    [true, true, "", "translate-better"],
    [false, true, "good", "translate-better"],
    [true, false, "better", "translate"],
    [false, false, "good", null],
  ]) {
    const ai = { ...NO_AI, translateModel, translateBetterModel: betterModel };
    assert.equal(activeTranslationPackage(ai, stored), expected, `${translateModel} ${betterModel} "${stored}"`);
  }
});

test("what each AI row offers", () => {
  const both = { ai: { engine: true, translateModel: true, translateBetterModel: true }, installed: ["aiengine", "translate", "translate-better", "assistant"] };
  for (const [s, id, expected] of [
    [state({ downloading: "translate" }), "translate", "progress"],
    [state({ downloading: "aiengine", dlQueue: ["translate"] }), "translate", "engine"],
    [state({ downloading: "aiengine", dlQueue: ["translate"] }), "assistant", "download"],
    [state({ downloading: "tts-hq", dlQueue: ["translate"] }), "translate", "queued"],
    [state(both), "translate-better", "active"],
    [state(both), "translate", "use"],
    [state({ ...both, translateModel: "good" }), "translate", "active"],
    [state({ ...both, translateModel: "good" }), "translate-better", "use"],
    [state(both), "assistant", "installed"],
    [state({ ai: { engine: true, translateBetterModel: true }, installed: ["translate-better"] }), "translate-better", "installed"],
    [state(), "assistant", "download"],
  ])
    assert.equal(aiRowControl(s, id), expected, `${id} with ${s.downloading} ${s.dlQueue}`);
});

test("a package asked for without the runtime brings the runtime first, once", () => {
  assert.deepEqual(withEngine(state(), "translate"), ["aiengine", "translate"]);
  assert.deepEqual(withEngine(state({ downloading: "aiengine" }), "tts-hq"), ["tts-hq"]);
  assert.deepEqual(withEngine(state({ ai: { engine: true } }), "translate"), ["translate"]);
  assert.deepEqual(withEngine(state({ ai: { engine: true }, installed: ["translate"] }), "translate"), []);
  assert.deepEqual(withEngine(state({ downloading: "aiengine", dlQueue: ["translate"] }), "translate"), []);
});

test("the wizard offers to skip the AI step only while nothing there is chosen", () => {
  for (const [s, step, label] of [
    [state(), 1, "Skip for now"],
    [state({ ai: { translateBetterModel: true }, installed: ["translate-better"] }), 1, "Skip for now"],
    [state({ ai: { translateModel: true } }), 1, "Continue"],
    [state({ ai: { assistantModel: true } }), 1, "Continue"],
    [state({ installed: ["tts-hq"] }), 1, "Continue"],
    [state({ downloading: "aiengine" }), 1, "Continue"],
    [state({ downloading: "q8_0", dlQueue: ["tts-basic"] }), 1, "Continue"],
    [state({ downloading: "q8_0" }), 1, "Skip for now"],
    [state(), 0, "Continue"],
    [state(), 2, "Continue"],
    [state(), 4, "Start listening"],
  ])
    assert.equal(wizardNextLabel(step, s, 4), label, `step ${step}, ${s.downloading} ${s.dlQueue}`);
});

test("download errors in the user's words", () => {
  const cases = [
    ["download failed: Could not resolve host: models.example", "Could not reach the model server (Could not resolve host: models.example). Check the internet connection and try again."],
    ["downloading model.bin: Failed to connect to 127.0.0.1 port 9: Connection refused", "Could not reach the model server (Failed to connect to 127.0.0.1 port 9: Connection refused). Check the internet connection and try again."],
    ["download failed: 404 Not Found", "The model server refused the download (404 Not Found). Try again later."],
    ["downloading runtime.zip: 503", "The model server refused the download (503). Try again later."],
    ["download interrupted: Recv failure: Connection reset by peer", "The download was interrupted (Recv failure: Connection reset by peer). Try again; it goes on where it stopped."],
    ["model.bin interrupted: Operation timed out", "The download was interrupted (Operation timed out). Try again; it goes on where it stopped."],
    ["model.bin: checksum failed; retry the download", "The downloaded file was damaged on the way. Download it again."],
    ["model.bin: got 10 bytes, expected 20. Try the download again; it resumes where it stopped", "The download stopped early. Try again; it goes on where it stopped."],
    ["model.bin: download exceeds expected size", "The downloaded file was damaged on the way. Download it again."],
    ["a download is already in progress", "a download is already in progress"],
    ["No space left on device", "No space left on device"],
  ];
  for (const [error, text] of cases) assert.equal(downloadFailureText(error), text, error);
});
