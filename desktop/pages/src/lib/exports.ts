// Transcript texts for the screen and the exports: speaker labels, section breaks, TXT, SRT and
// the paragraphs of a DOCX document. Shared by file jobs and library sessions.

export { speakerColour } from "./transcript";

export const SECTION_BREAK_TEXT = "New section. Speaker numbers restart here.";

export interface Word {
  w: string;
  start?: number | null;
  end?: number | null;
  speaker?: number | null;
}

// A turn of a file job or a stored library line: what the texts below need of either.
export interface Turn {
  speaker?: number | null;
  text: string;
  epoch?: number | null;
  start?: number | null;
  end?: number | null;
}

export interface Segment {
  seq: number;
  epoch: number;
  start: number;
  end: number;
  text: string;
  turns: { speaker?: number | null; text: string }[];
  partial: boolean;
  timing_quality?: string;
}

export interface DocxParagraph {
  label: string | null;
  text: string;
}

export const hasSpeaker = (speaker: number | null | undefined): speaker is number => typeof speaker === "number";

export const speakerLabel = (speaker: number) => `Speaker ${speaker + 1}`;

// A later VibeVoice section starts here: its epoch is above 0 and differs from the turn before.
export function sectionBreakDue(turns: Turn[], i: number): boolean {
  const epoch = turns[i].epoch;
  return typeof epoch === "number" && epoch > 0 && (i === 0 || turns[i - 1].epoch !== epoch);
}

// One line per turn, "Speaker N: " before labelled ones, section breaks on lines of their own.
export function turnsText(turns: Turn[]): string {
  return turns
    .map((t, i) => {
      const lead = sectionBreakDue(turns, i) ? `\n${SECTION_BREAK_TEXT}\n` : "";
      return lead + (hasSpeaker(t.speaker) ? `${speakerLabel(t.speaker)}: ` : "") + t.text;
    })
    .join("\n");
}

export function docxParagraphs(turns: Turn[]): DocxParagraph[] {
  return turns.flatMap((t, i) => {
    const label = hasSpeaker(t.speaker) ? speakerLabel(t.speaker) : null;
    const para = { label, text: t.text };
    return sectionBreakDue(turns, i) ? [{ label: null, text: SECTION_BREAK_TEXT }, para] : [para];
  });
}

const pad = (n: number, width: number) => String(n).padStart(width, "0");

// "HH:MM:SS,mmm"; hours are not wrapped, negative and unknown times read as zero.
export function formatSrtTime(seconds: number | null | undefined): string {
  const raw = Math.round(Number(seconds) * 1000);
  const ms = Number.isFinite(raw) ? Math.max(0, raw) : 0;
  const hours = Math.floor(ms / 3_600_000);
  const rest = ms % 3_600_000;
  return `${pad(hours, 2)}:${pad(Math.floor(rest / 60_000), 2)}:${pad(Math.floor((rest % 60_000) / 1000), 2)},${pad(rest % 1000, 3)}`;
}

// Limits of one word cue.
export const CUE_MAX_GAP_MS = 700;
export const CUE_MAX_SPAN_MS = 4500;
export const CUE_MAX_CHARS = 84;

// Compared in whole milliseconds, so that a gap of exactly 0.7 s counts as 0.7 s.
const msOf = (seconds: number | null | undefined) => Math.round(Number(seconds ?? 0) * 1000);

export function buildWordSrt(words: Word[]): string {
  const cues: Word[][] = [];
  let cue: Word[] = [];
  let chars = 0;
  for (const word of words) {
    if (cue.length > 0) {
      const first = cue[0];
      const last = cue[cue.length - 1];
      if (
        msOf(word.start) - msOf(last.end) > CUE_MAX_GAP_MS ||
        msOf(word.end) - msOf(first.start) > CUE_MAX_SPAN_MS ||
        chars > CUE_MAX_CHARS ||
        (word.speaker ?? null) !== (last.speaker ?? null)
      ) {
        cues.push(cue);
        cue = [];
        chars = 0;
      }
    }
    cue.push(word);
    chars += word.w.length + 1;
  }
  if (cue.length > 0) cues.push(cue);
  return cues
    .map((c, i) => {
      const who = hasSpeaker(c[0].speaker) ? `${speakerLabel(c[0].speaker)}: ` : "";
      const times = `${formatSrtTime(c[0].start)} --> ${formatSrtTime(c[c.length - 1].end)}`;
      return `${i + 1}\n${times}\n${who}${c.map((w) => w.w).join(" ")}\n`;
    })
    .join("\n");
}

export function buildSegmentSrt(segments: Segment[]): string {
  return segments
    .filter((s) => !s.partial && (s.turns?.length ?? 0) > 0 && s.end > s.start)
    .map((s, i) => {
      const rows = s.turns.map((t) => (hasSpeaker(t.speaker) ? `${speakerLabel(t.speaker)}: ` : "") + t.text.trim());
      return `${i + 1}\n${formatSrtTime(s.start)} --> ${formatSrtTime(s.end)}\n${rows.join("\n")}\n`;
    })
    .join("\n");
}

// The export name of a file: without its last extension (a name without one stays whole).
export const exportBaseName = (name: string) => name.replace(/\.[^.]+$/, "");
