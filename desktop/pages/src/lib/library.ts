// How library sessions read in the Library view and its exports.
import { docxParagraphs, turnsText, type DocxParagraph } from "./exports";
import { formatDateTime } from "./text";

export interface SessionSummary {
  id: number;
  kind: string;
  title: string | null;
  source: string | null;
  createdAt: number;
  durationMs: number | null;
  words: number | null;
  hasSummary: boolean;
  translated: boolean;
  tags: string | null;
  snippet: string | null;
  lineId: number | null;
}

export interface StoredLine {
  id: number;
  at: number | null;
  speaker: number | null;
  text: string;
  translation: string | null;
  epoch: number | null;
  startSec: number | null;
  endSec: number | null;
}

export interface SessionDetail extends SessionSummary {
  summary: string | null;
  lines: StoredLine[];
}

const KIND_LABELS: Record<string, string> = { listen: "Listen", dictation: "Dictation", file: "File" };
const KIND_COLOURS: Record<string, string> = { dictation: "#d9a94a", file: "#4c9be8", listen: "var(--accent)" };

export const kindLabel = (kind: string) => KIND_LABELS[kind] ?? kind;
export const kindColour = (kind: string) => KIND_COLOURS[kind] ?? "var(--border)";

// The chip of a list row: the source, else the kind's label.
export const sourceChip = (s: SessionSummary) => s.source || kindLabel(s.kind) || s.kind;

export function sessionTitle(s: SessionSummary): string {
  return s.title?.trim() || `${formatDateTime(s.createdAt)} · ${sourceChip(s)}`;
}

export const sessionText = (lines: StoredLine[]): string => turnsText(lines);

export const sessionParagraphs = (lines: StoredLine[]): DocxParagraph[] => docxParagraphs(lines);

// Up to four lines before line `index`, as context for a translation or explanation.
export function contextBefore(lines: StoredLine[], index: number): string | null {
  const text = lines
    .slice(Math.max(0, index - 4), index)
    .map((l) => l.text)
    .join("\n")
    .trim();
  return text || null;
}

// The name a save dialog proposes for a session: its title, or "session". Characters a file
// name cannot hold on some system ("/" in "Meeting 3/4", control characters) become "-", so
// the whole title survives.
export function exportName(title: string, extension: string): string {
  const name = title.replace(/[\/\\:*?"<>|\u0000-\u001f\u007f]/g, "-").trim();
  return `${name.replace(/^\.+$/, "") || "session"}.${extension}`;
}
