// Text helpers shared by the views.
import { BASIC_VOICE_LANGS, HQ_VOICE_LANGS, TRANSLATE_LANGUAGES } from "./constants";

export function formatBytes(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return `${bytes} B`;
}

export function formatDuration(ms: number | null | undefined): string {
  if (ms == null || ms < 1000) return "";
  const s = Math.round(ms / 1000);
  const m = Math.floor(s / 60);
  if (m >= 60) return `${Math.floor(m / 60)}h ${m % 60}m`;
  if (m >= 1) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

export function formatClock(ms: number): string {
  return new Date(ms).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function formatDateTime(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function countWords(text: string): number {
  return text.split(/\s+/).filter((w) => w.length > 0).length;
}

export interface DeviceEntry {
  id: string;
  label: string;
}

export function sourceLabel(deviceId: string | null | undefined, devices: DeviceEntry[]): string {
  if (!deviceId) return "Microphone";
  if (deviceId.startsWith("sys:")) return "System audio";
  return devices.find((d) => d.id === deviceId)?.label ?? "Microphone";
}

export function normalizeTranslateLang(value: string | null | undefined): string {
  const v = (value ?? "").trim();
  if (!v) return "";
  const lower = v.toLowerCase();
  const listed = TRANSLATE_LANGUAGES.find((l) => l.code.toLowerCase() === lower || l.label.toLowerCase() === lower);
  if (listed) return listed.code;
  const base = lower.split(/[-_]/)[0];
  return TRANSLATE_LANGUAGES.some((l) => l.code === base) ? base : "";
}

export function languageName(code: string): string {
  return TRANSLATE_LANGUAGES.find((l) => l.code === code)?.label ?? code;
}

export function isSpeakableLang(code: string): boolean {
  return HQ_VOICE_LANGS.includes(code) || BASIC_VOICE_LANGS.includes(code);
}

export type VoiceKind = "hq" | "basic" | null;

// `installed` holds the ids of installed packs ("tts-hq", "tts-basic").
export function installedVoiceKind(code: string, installed: Set<string>): VoiceKind {
  if (HQ_VOICE_LANGS.includes(code) && installed.has("tts-hq")) return "hq";
  if (BASIC_VOICE_LANGS.includes(code) && installed.has("tts-basic")) return "basic";
  return null;
}

export function neededVoicePack(code: string): string | null {
  if (BASIC_VOICE_LANGS.includes(code)) return "tts-basic";
  if (HQ_VOICE_LANGS.includes(code)) return "tts-hq";
  return null;
}

// Upper-cases the first letter of every word ("ready" reads "Ready").
export function titleCase(text: string): string {
  return text.replace(/(^|\s)(\S)/g, (_m, space: string, ch: string) => space + ch.toUpperCase());
}

// Splits highlighted text ("[" and "]" around matches) into plain and marked runs, so a view
// renders both as text and never as markup.
export function highlightRuns(text: string): { text: string; mark: boolean }[] {
  const runs: { text: string; mark: boolean }[] = [];
  const re = /\[([^\]]*)\]/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) runs.push({ text: text.slice(last, m.index), mark: false });
    runs.push({ text: m[1], mark: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) runs.push({ text: text.slice(last), mark: false });
  return runs;
}

// A language-model result event: the answer, or why there is none. `cut` marks an answer that
// stopped at its length limit before the model ended it.
export interface LlmResult {
  id: number;
  ok: boolean;
  text?: string | null;
  error?: string | null;
  ms?: number | null;
  cut?: boolean;
}

export const CUT_SHORT_MARK = "⚠ cut short";

// What a result shows: the answer (followed by the mark when it was cut), or "⚠ " and the reason.
export function llmResultText(p: LlmResult, failure: string): string {
  if (!p.ok) return `⚠ ${p.error ?? failure}`;
  const text = p.text ?? "";
  return p.cut ? `${text} ${CUT_SHORT_MARK}` : text;
}

// Where Velloran waits while its window is away: in the tray while a tray host runs; without one
// it is minimised to the taskbar, and closing the window quits it.
export function hotkeyFieldText(isMac: boolean, trayHost: boolean): string {
  if (isMac) return "Works in any app while Velloran is running.";
  return trayHost
    ? "Works in any app, even while Velloran sits in the tray."
    : "Works in any app while Velloran is running, minimized too. Closing its window quits Velloran.";
}

export function startAtLoginText(isMac: boolean, trayHost: boolean): string {
  if (isMac) return "Minimized to the menu bar.";
  return trayHost
    ? "Minimized to the tray, so the dictation hotkey is always ready."
    : "Minimized to the taskbar, so the dictation hotkey is always ready. Closing its window quits Velloran.";
}
