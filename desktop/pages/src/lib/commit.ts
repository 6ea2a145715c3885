// Where the live text becomes committed lines: at the end of an utterance, after a pause, at
// sentence ends while per-sentence translation runs, and when a line grows too long to read.
// Lengths and positions are UTF-16 code units, as the page's strings count them.

export const PAUSE_COMMIT_MS = 2000;
export const LONG_LINE_MIN = 300;
export const LONG_LINE_MAX = 420;
export const MAX_CUTS = 8;
// A blank at or before this position is too early for a long-line cut.
const EARLIEST_BLANK = LONG_LINE_MIN / 2;
// A long-line cut at a sentence end needs more than this many characters before it.
const SENTENCE_MIN = 40;

// One streamed piece of a line. `gen` tells which live session brought it (the engine's seq
// values restart with every session); `speaker` is the last speaker that session reported for it.
export interface LinePart {
  seq: number;
  text: string;
  gen?: number;
  speaker?: number | null;
}

export interface TranscriptLine {
  // Page-unique identity, kept by copies, so a late library answer finds its own line.
  key: number;
  at: number;
  parts: LinePart[];
  nativeSpeaker?: number | null;
  epoch?: number | null;
  startSec?: number | null;
  endSec?: number | null;
  dbId?: number;
  dbSpeaker?: number;
  // A translation that arrived before the line had its library id, stored once it has one.
  unstoredTranslation?: string;
}

// Speaker, section and times of a VibeVoice turn.
export interface NativeDetails {
  speaker: number | null;
  epoch: number | null;
  start: number | null;
  end: number | null;
}

const CLOSER = `["')\\]]`;
const SENTENCE_END = new RegExp(`[.!?]${CLOSER}?\\s+|[\\u3002\\uFF01\\uFF1F]${CLOSER}?`, "g");
const LONG_LINE_SENTENCE_END = new RegExp(`[.!?]${CLOSER}?\\s|[\\u3002\\uFF01\\uFF1F]${CLOSER}?`, "g");
// `\b` is the ASCII word start: letters, digits and underscore.
const ABBREVIATION_ENDING = new RegExp(`\\b(?:Mrs|Mr|Ms|Dr|Prof|Sr|Jr|St|Mt|vs|No|[A-Z])\\.${CLOSER}?\\s*$`);
const DOUBLE_DOT_ENDING = new RegExp(`\\.\\.${CLOSER}?\\s*$`);
const FINISHED_LINE = new RegExp(`[.!?\\u2026\\u3002\\uFF01\\uFF1F]${CLOSER}?\\s*$`);
const LEADING_PUNCTUATION = /^[.!?,;:\u2026\u3002\u3001\uFF01\uFF1F]+/;

export const lineText = (line: { parts: { text: string }[] }): string => line.parts.map((p) => p.text).join("");

export const isFinishedLine = (text: string): boolean => FINISHED_LINE.test(text);

// Length of the text up to and including its first real sentence end, or 0 for none. Full stops
// after abbreviations, initials and in "..." do not end a sentence.
export function findSentenceEnd(text: string): number {
  for (const m of text.matchAll(SENTENCE_END)) {
    const head = text.slice(0, m.index + m[0].length);
    if (!ABBREVIATION_ENDING.test(head) && !DOUBLE_DOT_ENDING.test(head)) return head.length;
  }
  return 0;
}

// Where a line that grew too long is cut, or 0 for no cut.
export function longLineSplitPoint(text: string): number {
  if (text.length <= LONG_LINE_MIN) return 0;
  let lastEnd = 0;
  for (const m of text.matchAll(LONG_LINE_SENTENCE_END)) lastEnd = m.index + m[0].length;
  if (lastEnd > 0 && text.slice(0, lastEnd).trim().length > SENTENCE_MIN) return lastEnd;
  if (text.length <= LONG_LINE_MAX) return 0;
  const blank = text.lastIndexOf(" ", LONG_LINE_MAX);
  if (blank > EARLIEST_BLANK) return blank + 1;
  // A hard cut inside a word, but never between the halves of a surrogate pair.
  const high = text.charCodeAt(LONG_LINE_MAX - 1);
  const low = text.charCodeAt(LONG_LINE_MAX);
  const inPair = high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff;
  return inPair ? LONG_LINE_MAX - 1 : LONG_LINE_MAX;
}

// Splits parts at text position p; a part across p becomes two parts with the same seq.
export function splitParts(parts: LinePart[], p: number): [LinePart[], LinePart[]] {
  const head: LinePart[] = [];
  const tail: LinePart[] = [];
  let m = 0;
  for (const part of parts) {
    const len = part.text.length;
    if (m + len <= p) head.push(part);
    else if (m >= p) tail.push(part);
    else {
      head.push({ ...part, text: part.text.slice(0, p - m) });
      tail.push({ ...part, text: part.text.slice(p - m) });
    }
    m += len;
  }
  return [head, tail];
}

// The line being spoken: `current` is its text, `parts` its pieces (joined, they equal `current`),
// `startedAt` when its first text arrived.
export interface LiveText {
  current: string;
  parts: LinePart[];
  startedAt: number | null;
}

// Turns the live text into a line and empties it; null when the text is blank.
export function takeLine(live: LiveText, now: number, key: number, native?: NativeDetails): TranscriptLine | null {
  const text = live.current.trim();
  const line: TranscriptLine | null = text
    ? {
        key,
        at: live.startedAt ?? now,
        parts: live.parts,
        ...(native && { nativeSpeaker: native.speaker, epoch: native.epoch, startSec: native.start, endSec: native.end }),
      }
    : null;
  live.current = "";
  live.parts = [];
  live.startedAt = null;
  return line;
}

export interface PieceContext {
  live: LiveText;
  lines: TranscriptLine[];
  // Commits the live text as a line (through `takeLine`) and empties it.
  commit: () => void;
  now: () => number;
  // Per-sentence translation is active: cut at every sentence end.
  sentenceCuts: boolean;
}

export interface TextPiece {
  text: string;
  eou: boolean;
  seq: number;
}

// Commits the head of the live text up to p; the rest starts the next line at the moment of the cut.
export function splitCurrentAt(ctx: PieceContext, p: number): void {
  const { live } = ctx;
  const [headParts, tailParts] = splitParts(live.parts, p);
  const tail = live.current.slice(p);
  live.current = live.current.slice(0, p);
  live.parts = headParts;
  ctx.commit();
  live.current = tail;
  live.parts = tailParts;
  live.startedAt = ctx.now();
}

function cutRepeatedly(ctx: PieceContext, splitPoint: (text: string) => number): void {
  for (let i = 0; i < MAX_CUTS; i++) {
    const p = splitPoint(ctx.live.current);
    if (p === 0) return;
    splitCurrentAt(ctx, p);
  }
}

// Adds one text piece to the live text and commits what the rules say. Answers whether the text
// is still open, so that the caller (re)starts the pause timer.
export function takePiece(ctx: PieceContext, piece: TextPiece, gen: number): boolean {
  const { live, lines } = ctx;
  let s = piece.text ?? "";
  const last = lines[lines.length - 1];
  const run = LEADING_PUNCTUATION.exec(s)?.[0];
  if (!live.current.trim() && last && run && last.parts.length > 0 && !isFinishedLine(lineText(last))) {
    // Marks that close the previous line join it on screen; what was stored stays as it was.
    const parts = last.parts.slice();
    const end = parts[parts.length - 1];
    parts[parts.length - 1] = { ...end, text: end.text + run };
    lines[lines.length - 1] = { ...last, parts };
    s = s.slice(run.length).replace(/^\s+/, "");
  }
  if (!live.current.trim() && s.trim()) live.startedAt = ctx.now();
  live.current += s;
  if (s) live.parts = [...live.parts, { seq: piece.seq, text: s, gen }];
  if (piece.eou) {
    ctx.commit();
    return false;
  }
  if (ctx.sentenceCuts) cutRepeatedly(ctx, findSentenceEnd);
  cutRepeatedly(ctx, longLineSplitPoint);
  return true;
}
