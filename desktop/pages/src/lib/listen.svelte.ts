// The live transcript behind the Listen view: text and speaker events, committed lines, and the
// life of listen and dictation sessions in the library. Installed at load, so it keeps working
// while another view is shown.
import { invoke, writeClipboard } from "./bridge";
import { translationReady } from "./aiready";
import {
  lineText, PAUSE_COMMIT_MS, takeLine, takePiece,
  type LinePart, type LiveText, type NativeDetails, type PieceContext, type TextPiece,
} from "./commit";
import { hooks, saveSettings, ui } from "./shell.svelte";
import { countWords, sourceLabel } from "./text";
import { transcriptText } from "./transcript";
import type { UiState } from "./uistate";

const FINISH_DELAY_MS = 4000;
const COPIED_MS = 1200;

// `gen` counts sessions; parts carry the one that brought them, so a speaker of a new session
// (whose seq values restart at 0) never lands on an earlier session's line.
export const listenState = $state({ gen: 0 });

export const activeModelId = (state: UiState): string | undefined => state.models.find((m) => m.active)?.quant;

// A library session whose id may still be on its way: writes made meanwhile wait for it and go
// out in the order they were made. After a failed start nothing is written.
class LibrarySession {
  id: number | null = null;
  failed = false;
  private held: ((id: number) => void)[] = [];

  constructor(kind: string, source: string, onAnswer: (id: number | null) => void) {
    invoke("library_start_session", { kind, source }).then(
      (id) => {
        if (typeof id !== "number") return this.fail(onAnswer);
        this.id = id;
        onAnswer(id);
        for (const write of this.held.splice(0)) write(id);
      },
      () => this.fail(onAnswer),
    );
  }

  private fail(onAnswer: (id: number | null) => void): void {
    this.failed = true;
    this.held = [];
    onAnswer(null);
  }

  write(fn: (id: number) => void): void {
    if (this.failed) return;
    if (this.id !== null) fn(this.id);
    else this.held.push(fn);
  }
}

interface PendingSessionEnd {
  kind: string;
  session: LibrarySession | null;
  duration: number | null;
}

// The line being spoken; its text is `ui.current`, its pieces and start time are page variables.
const live: LiveText = {
  get current() {
    return ui.current;
  },
  set current(text: string) {
    ui.current = text;
  },
  parts: [] as LinePart[],
  startedAt: null as number | null,
};

let pauseTimer: ReturnType<typeof setTimeout> | undefined;
let finishTimer: ReturnType<typeof setTimeout> | undefined;
let copyTimer: ReturnType<typeof setTimeout> | undefined;
let lineKeys = 0;
let vibeSeq = 1_000_000_000;
let dictationText = "";
let dictationSession: LibrarySession | null = null;
let listenSession: LibrarySession | null = null;
let pendingEnd: PendingSessionEnd | null = null;

const sentenceCuts = () => ui.translatePerSentence && !!ui.translateLang && translationReady(ui);

function pieceContext(): PieceContext {
  return { live, lines: ui.lines, commit: () => commitLine(), now: Date.now, sentenceCuts: sentenceCuts() };
}

export function commitLine(native?: NativeDetails): void {
  clearTimeout(pauseTimer);
  const line = takeLine(live, Date.now(), ++lineKeys, native);
  if (!line) return;
  ui.lines.push(line);
  if (ui.sessionKind !== "listen" || !listenSession || listenSession.failed) return;
  const text = lineText(line).trim();
  ui.sessionWords += countWords(text);
  const { key, at } = line;
  listenSession.write((session) => {
    invoke("library_add_line", {
      session,
      at,
      speaker: native?.speaker ?? null,
      epoch: native?.epoch ?? null,
      startSec: native?.start ?? null,
      endSec: native?.end ?? null,
      text,
    }).then(
      (dbId) => {
        // After "Clear" the line may be gone; the answer belongs to this line only.
        const stored = ui.lines.find((l) => l.key === key);
        if (stored && typeof dbId === "number") {
          stored.dbId = dbId;
          storeKnownSpeaker(stored);
        }
      },
      () => {},
    );
  });
}

// A speaker that arrived while the line was current or on its way to the library is written
// once the line has its id, as one arriving later would be; otherwise what the view shows for
// the line would never reach the library (the session's last line always ends this way).
function storeKnownSpeaker(line: (typeof ui.lines)[number]): void {
  if (line.dbId === undefined || line.dbSpeaker !== undefined) return;
  for (const part of line.parts) {
    if (part.speaker === undefined || part.speaker === null) continue;
    // A piece divided between two lines gives its speaker to the first of them only.
    const first = ui.lines.find((l) => l.parts.some((q: LinePart) => q.seq === part.seq && q.gen === part.gen));
    if (first !== line) continue;
    line.dbSpeaker = part.speaker;
    invoke("library_set_speaker", { line: line.dbId, speaker: part.speaker }).catch(() => {});
    return;
  }
}

function schedulePauseCommit(): void {
  clearTimeout(pauseTimer);
  pauseTimer = setTimeout(() => {
    if (ui.current.trim()) commitLine();
  }, PAUSE_COMMIT_MS);
}

function endLibrarySession(session: number, durationMs: number | null, words: number): void {
  invoke("library_end_session", { session, durationMs, words }).then(() => (ui.libraryStamp += 1), () => {});
}

export function finishSession(): void {
  clearTimeout(finishTimer);
  const end = pendingEnd;
  if (!end) return;
  pendingEnd = null;
  if (end.kind === "dictation") {
    const text = dictationText.trim();
    const at = ui.sessionStart;
    dictationText = "";
    dictationSession = null;
    end.session?.write((session) => {
      if (!text) return endLibrarySession(session, end.duration, 0);
      const close = () => endLibrarySession(session, end.duration, countWords(text));
      invoke("library_add_line", { session, at, speaker: null, text }).then(close, close);
    });
  } else {
    commitLine();
    const words = ui.sessionWords;
    end.session?.write((session) => endLibrarySession(session, end.duration, words));
  }
  ui.sessionKind = null;
}

function onSessionStart(p: { kind: string; device?: string | null; sessionId?: number | null }): void {
  finishSession();
  ui.sessionKind = p.kind;
  ui.vibeSessionId = p.sessionId ?? null;
  ui.vibePartial = null;
  ui.sessionStart = Date.now();
  ui.sessionEndAt = null;
  ui.sessionWords = 0;
  listenState.gen += 1;
  const dictation = p.kind === "dictation";
  const source = dictation ? "Dictation" : sourceLabel(p.device, ui.devices);
  ui.sessionSource = source;
  if (dictation) {
    dictationText = "";
    dictationSession = new LibrarySession("dictation", source, () => {});
  } else {
    listenSession = new LibrarySession("listen", source, (id) => (ui.libSessionId = id));
  }
}

function onSessionStop(): void {
  if (!ui.sessionKind) return;
  const now = Date.now();
  ui.sessionEndAt = now;
  pendingEnd = {
    kind: ui.sessionKind,
    session: ui.sessionKind === "dictation" ? dictationSession : listenSession,
    duration: ui.sessionStart === null ? null : now - ui.sessionStart,
  };
  clearTimeout(finishTimer);
  // VibeVoice ends its session with "vibevoice:finished" instead.
  if (activeModelId(ui) !== "vibevoice") finishTimer = setTimeout(finishSession, FINISH_DELAY_MS);
}

function onText(p: TextPiece): void {
  if (ui.sessionKind === "dictation") {
    dictationText += p.text ?? "";
    return;
  }
  if (takePiece(pieceContext(), p, listenState.gen)) schedulePauseCommit();
}

// Parts of the current session's lines with this seq take the speaker; the library keeps the
// first speaker that reaches a stored line.
function onSpeaker(p: { seq: number; speaker: number | null }): void {
  const speaker = p.speaker ?? null;
  ui.speakerBySeq[p.seq] = speaker;
  const gen = listenState.gen;
  let first: (typeof ui.lines)[number] | undefined;
  for (let i = ui.lines.length - 1; i >= 0; i--) {
    const line = ui.lines[i];
    if (!line.parts.some((part: LinePart) => part.gen === gen)) break;
    for (const part of line.parts) {
      if (part.seq === p.seq && part.gen === gen) {
        part.speaker = speaker;
        first = line;
      }
    }
  }
  for (const part of live.parts) if (part.seq === p.seq && part.gen === gen) part.speaker = speaker;
  if (speaker !== null && first && first.dbId !== undefined && first.dbSpeaker === undefined) {
    first.dbSpeaker = speaker;
    invoke("library_set_speaker", { line: first.dbId, speaker }).catch(() => {});
  }
}

interface Turn {
  speaker?: number | null;
  text: string;
}

function onVibeVoice(p: { sessionId: number; chunk: any }): void {
  if (p.sessionId !== ui.vibeSessionId || !ui.sessionKind) return;
  clearTimeout(pauseTimer);
  const chunk = p.chunk;
  const turns: Turn[] = chunk.turns ?? [];
  const joined = turns.map((t) => t.text).join("");
  if (ui.sessionKind === "dictation") {
    if (!chunk.partial) dictationText += joined;
    return;
  }
  ui.vibePartial = chunk.partial ? chunk : null;
  if (chunk.partial) {
    ui.current = joined;
    return;
  }
  ui.current = "";
  live.parts = [];
  for (const turn of turns) {
    const speaker = turn.speaker ?? null;
    ui.current = turn.text;
    live.startedAt = (ui.sessionStart ?? Date.now()) + Math.round((chunk.start ?? 0) * 1000);
    vibeSeq += 1;
    live.parts = [{ seq: vibeSeq, text: turn.text, gen: listenState.gen }];
    ui.speakerBySeq[vibeSeq] = speaker;
    commitLine({ speaker, epoch: chunk.epoch ?? null, start: chunk.start ?? null, end: chunk.end ?? null });
  }
}

function onVibeVoiceFinished(p: { sessionId: number }): void {
  if (p.sessionId !== ui.vibeSessionId) return;
  ui.vibePartial = null;
  ui.current = "";
  live.parts = [];
  finishSession();
}

export function copyLine(index: number, translation = false): void {
  const line = ui.lines[index];
  const text = translation ? (ui.translations[index] ?? "") : line ? lineText(line) : "";
  if (!text) return;
  writeClipboard(text.trim()).then(
    () => {
      ui.copiedIdx = translation ? -index - 1 : index;
      clearTimeout(copyTimer);
      copyTimer = setTimeout(() => (ui.copiedIdx = null), COPIED_MS);
    },
    () => {},
  );
}

export function copyTranscript(): void {
  writeClipboard(transcriptText(ui.lines, ui.current, ui.speakerBySeq, ui.speakerNames, listenState.gen)).catch(() => {});
}

// Empties what is shown; a running session goes on and keeps storing into the same library session.
export function clearTranscript(): void {
  ui.lines = [];
  ui.current = "";
  live.parts = [];
  ui.speakerBySeq = {};
  ui.translations = {};
  ui.speakProgress = {};
  ui.liveSummary = "";
  ui.vibePartial = null;
  ui.linePanel = null;
}

export function setSpeakerLabels(on: boolean): void {
  ui.speakerLabels = on;
  saveSettings();
}

hooks.commitLine = () => commitLine();
hooks.finishSession = finishSession;
hooks.eventHandlers["__clearCurrentParts"] = () => (live.parts = []);
hooks.eventHandlers["session:start"] = onSessionStart;
hooks.eventHandlers["session:stop"] = onSessionStop;
hooks.eventHandlers["stt:text"] = onText;
hooks.eventHandlers["stt:speaker"] = onSpeaker;
hooks.eventHandlers["stt:vibevoice"] = onVibeVoice;
hooks.eventHandlers["vibevoice:finished"] = onVibeVoiceFinished;
