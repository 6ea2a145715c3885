// File transcription jobs: which files are accepted, and how the back end's result records turn
// into a job's text, words, speaker turns and library lines.
import { AUDIO_EXTENSIONS } from "./constants";
import { countWords } from "./text";
import type { Segment, Turn, Word } from "./exports";

export type JobStatus = "queued" | "working" | "done" | "error";

export interface FileJob {
  id: number;
  path: string;
  name: string;
  status: JobStatus;
  error?: string;
  text?: string;
  words?: Word[];
  turns?: Turn[];
  chunks?: Segment[];
  duration?: number;
  summary?: string;
  summarizing?: boolean;
  libId?: number;
  // Where the last export of the job was saved.
  savedTo?: string;
}

// The last component of a path, whichever separator it uses.
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

// The text after the last "." of the whole path, lower-cased, must be an audio extension.
export function isAudioPath(path: string): boolean {
  const dot = path.lastIndexOf(".");
  return dot >= 0 && AUDIO_EXTENSIONS.includes(path.slice(dot + 1).toLowerCase());
}

// Language and event tags that some engines put among the words, such as <en> or <unk>.
export const TAG_TOKEN = /^<[A-Za-z][A-Za-z-]{1,5}>$/;
const TAG_IN_TEXT = /<[A-Za-z][A-Za-z-]{1,5}>\s?/g;

export const stripTags = (text: string) => text.replace(TAG_IN_TEXT, "").replace(/\s+/g, " ").trim();

// Consecutive words of one speaker as one turn; none when no word carries a speaker.
export function wordSpeakerRuns(words: Word[]): Turn[] | undefined {
  if (!words.some((w) => typeof w.speaker === "number")) return undefined;
  const turns: { speaker: number | null; parts: string[] }[] = [];
  for (const w of words) {
    const speaker = w.speaker ?? null;
    const last = turns[turns.length - 1];
    if (last && last.speaker === speaker) last.parts.push(w.w);
    else turns.push({ speaker, parts: [w.w] });
  }
  return turns.map((t) => ({ speaker: t.speaker, text: t.parts.join(" ") }));
}

// A final segment is never replaced; a newer one of the same seq replaces a partial one.
export function mergeFileSegment(chunks: Segment[], chunk: Segment): Segment[] {
  if (chunks.some((s) => s.seq === chunk.seq && !s.partial)) return chunks;
  return [...chunks.filter((s) => s.seq !== chunk.seq), chunk].sort((a, b) => a.seq - b.seq);
}

export function segmentTurns(segments: Segment[]): Turn[] {
  return segments.flatMap((s) =>
    (s.turns ?? []).map((t) => ({ speaker: t.speaker ?? null, text: t.text, epoch: s.epoch, start: s.start, end: s.end })),
  );
}

// The job fields after a progress segment of a VibeVoice job.
export function withSegment(job: FileJob, chunk: Segment): Partial<FileJob> {
  const chunks = mergeFileSegment(job.chunks ?? [], chunk);
  const turns = segmentTurns(chunks);
  return { chunks, text: turns.map((t) => t.text).join(""), turns };
}

export interface FileResultPayload {
  id: number;
  ok: boolean;
  json?: string | null;
  error?: string | null;
}

// The job fields a "file:result" payload sets, and whether the transcript goes to the library.
// A result that covers only the start of the file carries an error saying why: the transcript
// is kept and saved, and the error is shown with it.
export function interpretFileResult(p: FileResultPayload): { changes: Partial<FileJob>; save: boolean } {
  if (!p.ok) return { changes: { status: "error", error: p.error || "failed" }, save: false };
  try {
    const parsed = JSON.parse(p.json ?? "[]");
    const rec = (Array.isArray(parsed) ? parsed[0] : undefined) ?? {};
    if (rec.model === "vibevoice" && Array.isArray(rec.chunks)) {
      const changes: Partial<FileJob> = {
        status: "done",
        text: rec.text,
        chunks: rec.chunks,
        turns: segmentTurns(rec.chunks),
        words: [],
        duration: rec.duration,
      };
      if (p.error) changes.error = p.error;
      return { changes, save: true };
    }
    const words: Word[] = (rec.words ?? []).filter((w: Word) => !TAG_TOKEN.test(w.w));
    const text = stripTags(rec.text ?? "");
    return { changes: { status: "done", text, words, turns: wordSpeakerRuns(words) }, save: true };
  } catch (err) {
    return { changes: { status: "error", error: err instanceof Error ? err.message : String(err) }, save: false };
  }
}

export interface LibraryLine {
  speaker: number | null;
  text: string;
  epoch: number | null;
  startSec: number | null;
  endSec: number | null;
}

// What a finished job writes to the library: its lines, its duration and its word count.
export function libraryRecord(job: FileJob, text: string, words: Word[], turns: Turn[] | undefined) {
  let durationMs: number | null = null;
  if (typeof job.duration === "number") durationMs = Math.round(job.duration * 1000);
  else if (words.length > 0) durationMs = Math.round(Number(words[words.length - 1].end) * 1000);
  if (!Number.isFinite(durationMs)) durationMs = null;
  let source: Turn[];
  if (job.chunks?.length) source = segmentTurns(job.chunks);
  else if (turns?.length) source = turns.map((t) => ({ speaker: t.speaker, text: t.text }));
  else source = [{ speaker: null, text }];
  const lines: LibraryLine[] = source.map((t) => ({
    speaker: t.speaker ?? null,
    text: t.text,
    epoch: t.epoch ?? null,
    startSec: t.start ?? null,
    endSec: t.end ?? null,
  }));
  return { lines, durationMs, words: words.length > 0 ? words.length : countWords(text) };
}
