import assert from "node:assert/strict";
import { test } from "node:test";
import { applyStoredSettings, buildSettingsObject } from "../../src/lib/settings.ts";
import { initialSettingsMirror } from "../../src/lib/uistate.ts";
import { invokeWhenReadyWith } from "../../src/lib/ready.ts";

test("stored languages are mapped and saved once", () => {
  for (const [stored, lang, translateLang, changed] of [
    [{ lang: "de" }, "de-DE", "", true],
    [{ lang: "de-DE", translateLang: "Spanish" }, "de-DE", "es", true],
    [{ translateLang: "pt-BR" }, "auto", "pt", true],
    [{ translateLang: "ES" }, "auto", "es", true],
    [{ translateLang: "Klingon" }, "auto", "", true],
    [{ lang: "sv-SE", translateLang: "fr" }, "sv-SE", "fr", false],
    [{}, "auto", "", false],
  ]) {
    const m = initialSettingsMirror();
    assert.equal(applyStoredSettings(m, stored), changed, JSON.stringify(stored));
    assert.equal(m.lang, lang);
    assert.equal(m.translateLang, translateLang);
  }
});

test("absent keys take their absent values; only explicit false turns analytics off", () => {
  const m = initialSettingsMirror();
  applyStoredSettings(m, { analytics: null, checkUpdates: false, customWords: ["Kubernetes", "Ølve"] });
  assert.equal(m.analyticsOn, true);
  assert.equal(m.checkUpdatesOn, false);
  assert.equal(m.onboarded, false);
  assert.equal(m.customWords, "Kubernetes\nØlve");
});

test("buildSettingsObject writes defaults as null, in key order, without the connection keys", () => {
  const m = initialSettingsMirror();
  const s = buildSettingsObject(m);
  assert.deepEqual(Object.keys(s), [
    "device", "lang", "modelPath", "hotkey", "hotkeyMode", "injection", "translateLang", "dictateTranslated",
    "translatePerSentence", "speakTranslation", "speakVoice", "speakDevice", "speakVolume", "subtitles",
    "speakerLabels", "customWords", "gpu", "muteWhileListening", "translateModel", "dictationIndicator",
    "analytics", "checkUpdates", "onboarded", "autoDeleteDays",
  ]);
  assert.equal(s.hotkeyMode, "ptt");
  assert.equal(s.onboarded, true);
  assert.deepEqual(Object.entries(s).filter(([k, v]) => v !== null && !["hotkeyMode", "onboarded"].includes(k)), []);
  Object.assign(m, { customWords: " a, b\n\n c ,", speakVolume: 0.5, gpu: false, translatePerSentence: false, autoDeleteDays: 30 });
  const t = buildSettingsObject(m);
  assert.deepEqual(t.customWords, ["a", "b", "c"]);
  assert.equal(t.speakVolume, 0.5);
  assert.equal(t.gpu, false);
  assert.equal(t.translatePerSentence, false);
  assert.equal(t.autoDeleteDays, 30);
});

test("invokeWhenReady retries 'state not managed' 50 times, then gives up", async () => {
  let calls = 0;
  const sleep = async () => {};
  await assert.rejects(
    invokeWhenReadyWith(async () => { calls++; throw "state not managed"; }, sleep),
    (e) => e === "state not managed",
  );
  assert.equal(calls, 51);
  calls = 0;
  await assert.rejects(invokeWhenReadyWith(async () => { calls++; throw "other"; }, sleep), (e) => e === "other");
  assert.equal(calls, 1);
  calls = 0;
  const v = await invokeWhenReadyWith(async () => { if (++calls < 3) throw "state not managed"; return 7; }, sleep);
  assert.equal(v, 7);
});
