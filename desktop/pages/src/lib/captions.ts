// The floating captions: the payload the main page feeds to the overlay window, and what the
// overlay page makes of it (which text is shown, dimmed or small, and its size and place).
import { lineText } from "./commit";
import { hasSpeaker, speakerLabel } from "./exports";

export interface SubtitleUpdate {
  current: string;
  line: string;
  translation: string | null;
  translate: boolean;
}

interface Turn {
  speaker?: number | null;
  text: string;
}

// The parts of the main page's state that the caption feed reads.
export interface CaptionSource {
  current: string;
  vibePartial: { turns?: Turn[] } | null;
  lines: { parts: { text: string }[]; nativeSpeaker?: number | null }[];
  translations: Record<number, string | null>;
  translateLang: string;
  ai: { translate: boolean; assistant: boolean };
}

const labelled = (speaker: number | null | undefined, text: string) =>
  (hasSpeaker(speaker) ? `${speakerLabel(speaker)}: ` : "") + text;

export function subtitleUpdate(s: CaptionSource): SubtitleUpdate {
  const current = s.vibePartial ? (s.vibePartial.turns ?? []).map((t) => labelled(t.speaker, t.text)).join(" ") : s.current;
  const last = s.lines.length - 1;
  const line = last >= 0 ? labelled(s.lines[last].nativeSpeaker, lineText(s.lines[last])) : "";
  return {
    current,
    line,
    translation: last >= 0 ? (s.translations[last] ?? null) : null,
    translate: !!s.translateLang && (s.ai.translate || s.ai.assistant),
  };
}

export const EMPTY_CAPTION: SubtitleUpdate = { current: "", line: "", translation: null, translate: false };

// How long a caption stays after the last update that held text.
export const CAPTION_HOLD_MS = 6000;

export const captionHasText = (c: SubtitleUpdate): boolean => !!(c.current ?? "").trim() || !!(c.line ?? "").trim();

// With translation on: the translation, or the sentence while its translation is pending.
// Without: the last line and the text being spoken, one blank apart.
export function captionMainText(c: SubtitleUpdate): string {
  if (c.translate) return c.translation ?? c.line ?? "";
  return [c.line, c.current].filter((t) => t).join(" ");
}

export const captionDimmed = (c: SubtitleUpdate): boolean => c.translate && c.translation == null;

export const captionSourceText = (c: SubtitleUpdate): string => (c.translate ? (c.current ?? "").trim() : "");

export const FONT_DEFAULT = 22;
export const FONT_MIN = 14;
export const FONT_MAX = 44;

// The stored size is used as it is; none, 0 or anything that is not a number gives the default.
export function storedFontSize(stored: string | null): number {
  const n = stored === null ? NaN : Number(stored);
  return Number.isFinite(n) && n !== 0 ? n : FONT_DEFAULT;
}

export const stepFontSize = (size: number, delta: number): number => Math.min(FONT_MAX, Math.max(FONT_MIN, size + delta));

// A stored window position {x, y}, or null when it does not parse as one.
export function parseStoredPosition(stored: string): { x: number; y: number } | null {
  try {
    const p = JSON.parse(stored);
    if (p && Number.isFinite(p.x) && Number.isFinite(p.y)) return { x: p.x, y: p.y };
  } catch {
    // unreadable: the window keeps its place
  }
  return null;
}

export interface MonitorArea {
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
}

// Centred on the monitor, its bottom edge `logicalMargin` logical pixels above the monitor's
// bottom; everything in physical pixels.
export function bottomCentre(m: MonitorArea, size: { width: number; height: number }, logicalMargin: number) {
  return {
    x: m.x + Math.round((m.width - size.width) / 2),
    y: m.y + m.height - size.height - Math.round(logicalMargin * m.scaleFactor),
  };
}

// The level meter of the listening pill: bar i is lit when √level × 1.3 × 14 > i.
export const LEVEL_BARS = 14;
export const barLit = (level: number | null | undefined, i: number): boolean => Math.sqrt(level ?? 0) * 1.3 * 14 > i;
