// The settings mirror: filled from `get_settings`, written back whole by `set_settings`.
import { DEFAULT_HOTKEY, SHORT_LANG_CODES } from "./constants";
import { normalizeTranslateLang } from "./text";
import type { SettingsMirror } from "./uistate";

type Stored = Record<string, unknown>;

const str = (v: unknown, absent = "") => (typeof v === "string" ? v : absent);
const bool = (v: unknown, absent: boolean) => (typeof v === "boolean" ? v : absent);
const num = (v: unknown, absent: number) => (typeof v === "number" ? v : absent);

// Fills the mirror from a stored settings record. Returns true when the mapped language values
// differ from the stored ones, so that the caller saves them once.
export function applyStoredSettings(mirror: SettingsMirror, stored: Stored): boolean {
  const storedLang = str(stored.lang, "auto") || "auto";
  const lang = SHORT_LANG_CODES[storedLang] ?? storedLang;
  const storedTranslate = str(stored.translateLang);
  const translateLang = normalizeTranslateLang(storedTranslate);
  Object.assign(mirror, {
    device: str(stored.device),
    lang,
    modelPath: str(stored.modelPath),
    hotkey: str(stored.hotkey),
    hotkeyMode: str(stored.hotkeyMode, "ptt") || "ptt",
    injection: str(stored.injection, "type") || "type",
    translateLang,
    dictateTranslated: bool(stored.dictateTranslated, false),
    translatePerSentence: bool(stored.translatePerSentence, true),
    speakTranslation: bool(stored.speakTranslation, false),
    speakVoice: str(stored.speakVoice),
    speakDevice: str(stored.speakDevice),
    speakVolume: num(stored.speakVolume, 1),
    subtitles: bool(stored.subtitles, false),
    speakerLabels: bool(stored.speakerLabels, false),
    customWords: Array.isArray(stored.customWords) ? stored.customWords.join("\n") : "",
    gpu: bool(stored.gpu, true),
    muteWhileListening: bool(stored.muteWhileListening, false),
    translateModel: str(stored.translateModel),
    dictationIndicator: bool(stored.dictationIndicator, true),
    analyticsOn: stored.analytics !== false,
    checkUpdatesOn: stored.checkUpdates !== false,
    onboarded: bool(stored.onboarded, false),
    autoDeleteDays: num(stored.autoDeleteDays, 0),
  });
  return lang !== storedLang || translateLang !== storedTranslate;
}

export function splitCustomWords(text: string): string[] {
  return text
    .split(/[\r\n,]+/)
    .map((w) => w.trim())
    .filter((w) => w.length > 0);
}

// The 24 keys in their order, each written as null where it holds its default.
export function buildSettingsObject(m: SettingsMirror): Record<string, unknown> {
  const words = splitCustomWords(m.customWords);
  return {
    device: m.device || null,
    lang: m.lang === "auto" ? null : m.lang,
    modelPath: m.modelPath || null,
    hotkey: m.hotkey || null,
    hotkeyMode: m.hotkeyMode,
    injection: m.injection === "type" ? null : m.injection,
    translateLang: m.translateLang || null,
    dictateTranslated: m.dictateTranslated ? true : null,
    translatePerSentence: m.translatePerSentence ? null : false,
    speakTranslation: m.speakTranslation ? true : null,
    speakVoice: m.speakVoice || null,
    speakDevice: m.speakDevice || null,
    speakVolume: m.speakVolume >= 1 ? null : m.speakVolume,
    subtitles: m.subtitles ? true : null,
    speakerLabels: m.speakerLabels ? true : null,
    customWords: words.length ? words : null,
    gpu: m.gpu ? null : false,
    muteWhileListening: m.muteWhileListening ? true : null,
    translateModel: m.translateModel || null,
    dictationIndicator: m.dictationIndicator ? null : false,
    analytics: m.analyticsOn ? null : false,
    checkUpdates: m.checkUpdatesOn ? null : false,
    onboarded: m.onboarded ? true : null,
    autoDeleteDays: m.autoDeleteDays === 0 ? null : m.autoDeleteDays,
  };
}

// The shortcut a `hotkey` setting stands for: the default when it is blank.
export const effectiveHotkey = (hotkey: string): string => (hotkey.trim() ? hotkey : DEFAULT_HOTKEY);

// A save the back end stored but whose hotkey it could not register answers
// `invalid hotkey "{text}": {why}` or `could not register "{text}": {why}`: that in the user's
// words, or null for any other error.
export function hotkeyRefusal(error: string): string | null {
  const m = /^(invalid hotkey|could not register) "(.*?)": (.*)$/s.exec(error);
  if (!m) return null;
  const why = m[3] ? ` (${m[3]})` : "";
  return m[1] === "invalid hotkey"
    ? `"${m[2]}" is not a valid hotkey${why}.`
    : `The hotkey "${m[2]}" could not be registered${why}.`;
}
