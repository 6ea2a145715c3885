// How the live transcript reads: speaker runs, names, the copied text and the session figures.
import { countWords } from "./text";
import { lineText, type TranscriptLine } from "./commit";

export { lineText };

export type SpeakerMap = Record<number, number | null>;

export interface SpeakerRun {
  speaker: number | null;
  text: string;
}

// A part of the running session takes its speaker from `bySeq` (absent = not known yet); a part of
// an earlier session keeps the speaker that session gave it, since seq values restart per session.
function partSpeaker(part: TranscriptLine["parts"][number], bySeq: SpeakerMap, gen: number): number | null | undefined {
  if ((part.gen ?? 0) === gen) return part.seq in bySeq ? bySeq[part.seq] : undefined;
  return part.speaker;
}

// Text whose speaker is not known yet joins the run before it, and a run without a speaker adopts
// the first speaker that follows it.
export function speakerRuns(line: TranscriptLine, bySeq: SpeakerMap, gen: number): SpeakerRun[] {
  if (line.nativeSpeaker != null) return [{ speaker: line.nativeSpeaker, text: lineText(line) }];
  const runs: SpeakerRun[] = [];
  for (const part of line.parts) {
    const s = partSpeaker(part, bySeq, gen);
    const last = runs[runs.length - 1];
    if (!last) runs.push({ speaker: s ?? null, text: part.text });
    else if (s === undefined || s === last.speaker) last.text += part.text;
    else if (s !== null && last.speaker === null) {
      last.speaker = s;
      last.text += part.text;
    } else runs.push({ speaker: s, text: part.text });
  }
  return runs;
}

export function speakerName(index: number, names: Record<number, string>): string {
  const name = names[index]?.trim();
  return name ? name : `Speaker ${index + 1}`;
}

export function knownSpeakers(bySeq: SpeakerMap): number[] {
  const set = new Set<number>();
  for (const s of Object.values(bySeq)) if (s !== null && s !== undefined) set.add(s);
  return [...set].sort((a, b) => a - b);
}

export function transcriptText(
  lines: TranscriptLine[],
  current: string,
  bySeq: SpeakerMap,
  names: Record<number, string>,
  gen: number,
): string {
  const entries: string[] = [];
  for (const line of lines) {
    for (const run of speakerRuns(line, bySeq, gen)) {
      entries.push(run.speaker === null ? run.text.trim() : `${speakerName(run.speaker, names)}: ${run.text.trim()}`);
    }
  }
  entries.push(current.trim());
  return entries.filter((e) => e !== "").join("\n");
}

export const SPEAKER_COLOURS = ["#4c9be8", "#55b586", "#d9a34a", "#c47bd0", "#e2726e", "#4fc1c9", "#8f8fe8", "#b5b84a"];

export const speakerColour = (index: number): string => SPEAKER_COLOURS[((index % 8) + 8) % 8];

// Running time as minutes (not capped) and two-digit seconds.
export function sessionClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function sessionElapsed(
  start: number | null,
  endAt: number | null,
  listening: boolean,
  now: number,
): number {
  if (start === null) return 0;
  return (listening ? now : (endAt ?? start)) - start;
}

export const wordsShown = (lines: TranscriptLine[]): number => lines.reduce((n, l) => n + countWords(lineText(l)), 0);

// Width of the level meter's fill in per cent.
export const levelPercent = (level: number): number => Math.min(100, Math.sqrt(Math.max(0, level)) * 130);
