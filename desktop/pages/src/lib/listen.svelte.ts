// The live transcript behind the Listen view: text and speaker events, committed lines, the life
// of listen and dictation sessions in the library, and the live translations, line panel, summary
// and spoken translation. Installed at load, so it keeps working while another view is shown.
import { invoke, writeClipboard } from "./bridge";
import { isDownloadPending, speakEnabled, translationReady, voiceChoices, voiceKind, voicePackToOffer } from "./aiready";
import {
  lineText, PAUSE_COMMIT_MS, takeLine, takePiece,
  type LinePart, type LiveText, type NativeDetails, type PieceContext, type TextPiece, type TranscriptLine,
} from "./commit";
import { addEventHandler, hooks, saveSettings, showToast, ui } from "./shell.svelte";
import { countWords, llmResultText, sourceLabel, type LlmResult } from "./text";
import { transcriptText } from "./transcript";
import type { UiState } from "./uistate";

const FINISH_DELAY_MS = 4000;
const COPIED_MS = 1200;

// Ids of language-model requests, echoed by their result events. Files use 1, 2, ... for their
// summaries and the Library view 800000; the main page takes nothing from 800000 up but the panel.
const LIVE_SUMMARY_ID = 0;
const FIRST_RESERVED_ID = 800000;
// Each panel request takes the next id from here on (mod PANEL_ID_SPAN), so that an answer to an
// earlier request never lands in the panel open now.
const LINE_PANEL_ID = 900000;
const PANEL_ID_SPAN = 100000;
// A live translation's id is its line index plus this span times the transcript's generation
// (Clears mod 8), so a result asked for before "Clear" never lands on the new line with the same
// index. Lines from this index on are not translated live: their ids would leave the span.
const LIVE_ID_SPAN = 100000;
const GENERATIONS = FIRST_RESERVED_ID / LIVE_ID_SPAN;
const TRANSLATION_CONTEXT_LINES = 4;
const EXPLANATION_CONTEXT_LINES = 8;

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
// Clears since the page started; a transcript's generation is this count mod `GENERATIONS`.
let clears = 0;
// When each line's live translation was asked for, by line index.
let commitTimes = new Map<number, number>();
// Live summaries on their way, oldest first (answers come in request order): the library session
// current when each was asked for, and the transcript it summarises.
const liveSummaries: { session: LibrarySession | null; clears: number }[] = [];

const sentenceCuts = () => ui.translatePerSentence && !!ui.translateLang && translationReady(ui);

function pieceContext(): PieceContext {
  return { live, lines: ui.lines, commit: () => commitLine(), now: Date.now, sentenceCuts: sentenceCuts() };
}

export function commitLine(native?: NativeDetails): void {
  clearTimeout(pauseTimer);
  const line = takeLine(live, Date.now(), ++lineKeys, native);
  if (!line) return;
  ui.lines.push(line);
  const text = lineText(line).trim();
  storeLine(line, text, native);
  requestLiveTranslation(ui.lines.length - 1, text);
}

function storeLine(line: TranscriptLine, text: string, native?: NativeDetails): void {
  if (ui.sessionKind !== "listen" || !listenSession || listenSession.failed) return;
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
          storeKnownTranslation(stored);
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

// A translation that arrived before the line's library id is written once the line has one.
function storeKnownTranslation(line: TranscriptLine): void {
  const text = line.unstoredTranslation;
  if (line.dbId === undefined || text === undefined) return;
  line.unstoredTranslation = undefined;
  invoke("library_set_translation", { line: line.dbId, text }).catch(() => {});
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
  clears += 1;
  commitTimes = new Map();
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

const speechLangOrNull = (): string | null => (ui.lang && ui.lang !== "auto" ? ui.lang : null);

// The texts of up to n lines before line i, one per line; null when there are none.
function lineContext(i: number, n: number): string | null {
  const text = ui.lines.slice(Math.max(0, i - n), i).map(lineText).join("\n").trim();
  return text || null;
}

const liveId = (index: number): number => index + LIVE_ID_SPAN * (clears % GENERATIONS);

// The line index a live result is for, or null when it belongs to another transcript generation
// or to another view's range.
function liveIndex(id: number): number | null {
  if (!Number.isInteger(id) || id < 0 || id >= FIRST_RESERVED_ID) return null;
  if (Math.floor(id / LIVE_ID_SPAN) !== clears % GENERATIONS) return null;
  return id % LIVE_ID_SPAN;
}

function requestLiveTranslation(i: number, text: string): void {
  if (!ui.translateLang || !translationReady(ui) || i >= LIVE_ID_SPAN) return;
  ui.translations[i] = null;
  commitTimes.set(i, Date.now());
  const asked = clears;
  invoke("llm_translate", {
    id: liveId(i),
    from: speechLangOrNull(),
    lang: ui.translateLang,
    text,
    context: lineContext(i, TRANSLATION_CONTEXT_LINES),
  }).catch((err) => {
    if (clears === asked) ui.translations[i] = `⚠ ${err}`;
  });
}

function speakTranslation(i: number, text: string, translateMs: number | null): void {
  ui.speakProgress[i] = "queued";
  const asked = clears;
  invoke("speak_sentence", {
    id: liveId(i),
    lang: ui.translateLang,
    text,
    translateMs,
    committedMs: commitTimes.get(i) ?? null,
  }).catch((err) => {
    if (clears === asked) ui.speakProgress[i] = "skipped";
    showToast(String(err));
  });
}

function onTranslated(p: LlmResult): void {
  const r = llmResultText(p, "translation failed");
  if (isPanelId(p.id)) {
    if (ui.linePanel?.kind === "translate" && ui.linePanel.requestId === p.id) ui.linePanel.result = r;
    return;
  }
  const i = liveIndex(p.id);
  if (i === null) return;
  ui.translations[i] = r;
  // After the session ended, or during a dictation, a translation is shown but not spoken.
  // The mark of a cut translation is shown, not spoken.
  const spoken = p.text ?? "";
  if (p.ok && spoken.trim() && speakEnabled(ui) && ui.sessionKind === "listen") speakTranslation(i, spoken, p.ms ?? null);
  const line = ui.lines[i];
  if (p.ok && line) {
    line.unstoredTranslation = r;
    storeKnownTranslation(line);
  }
}

function onSpeakProgress(p: { id: number; state: string }): void {
  const i = liveIndex(p.id);
  if (i !== null) ui.speakProgress[i] = p.state;
}

let panelRequests = 0;
const isPanelId = (id: number): boolean => Number.isInteger(id) && id >= LINE_PANEL_ID && id < LINE_PANEL_ID + PANEL_ID_SPAN;

// Opening a panel replaces any other; a panel shows only the answer to its own request.
function askInPanel(i: number, kind: "translate" | "explain", command: string, args: Record<string, unknown>): void {
  const requestId = LINE_PANEL_ID + (panelRequests++ % PANEL_ID_SPAN);
  ui.linePanel = { idx: i, kind, result: null, requestId };
  invoke(command, { id: requestId, ...args }).catch((err) => {
    if (ui.linePanel?.requestId === requestId) ui.linePanel.result = `⚠ ${err}`;
  });
}

export function translateLineInPanel(i: number): void {
  const line = ui.lines[i];
  if (!line) return;
  askInPanel(i, "translate", "llm_translate", {
    from: speechLangOrNull(),
    lang: ui.panelLang,
    text: lineText(line).trim(),
    context: lineContext(i, TRANSLATION_CONTEXT_LINES),
  });
}

export function explainLineInPanel(i: number): void {
  const line = ui.lines[i];
  if (!line) return;
  // A failed translation is no translation to explain the line with.
  const entry = ui.translations[i];
  const translation = entry && !entry.startsWith("⚠ ") ? entry : null;
  askInPanel(i, "explain", "llm_explain", {
    text: lineText(line).trim(),
    context: lineContext(i, EXPLANATION_CONTEXT_LINES),
    translation,
    lang: translation ? ui.translateLang || null : null,
  });
}

export function closeLinePanel(): void {
  ui.linePanel = null;
}

function onExplained(p: LlmResult): void {
  if (isPanelId(p.id) && ui.linePanel?.kind === "explain" && ui.linePanel.requestId === p.id)
    ui.linePanel.result = llmResultText(p, "explanation failed");
}

// The summary goes to the library session current when it was asked for, and is shown only if
// the transcript it summarises is still the one on screen.
export async function summarizeLive(): Promise<void> {
  const text = transcriptText(ui.lines, ui.current, ui.speakerBySeq, ui.speakerNames, listenState.gen);
  if (!text) return;
  ui.liveSummarizing = true;
  ui.liveSummary = "";
  const asked = { session: listenSession, clears };
  liveSummaries.push(asked);
  try {
    await invoke("llm_summarize", { id: LIVE_SUMMARY_ID, text });
  } catch (err) {
    const waiting = liveSummaries.indexOf(asked);
    if (waiting >= 0) liveSummaries.splice(waiting, 1);
    if (asked.clears === clears) ui.liveSummary = `⚠ ${err}`;
    ui.liveSummarizing = false;
  }
}

function onSummary(p: LlmResult): void {
  if (p.id !== LIVE_SUMMARY_ID) return;
  const asked = liveSummaries.shift();
  if (!asked) return;
  const r = llmResultText(p, "summarization failed");
  if (asked.clears === clears) ui.liveSummary = r;
  ui.liveSummarizing = false;
  if (p.ok) asked.session?.write((session) => invoke("library_set_summary", { session, summary: r }).catch(() => {}));
}

// Without a target language the language model is released.
export async function applyTranslateLang(): Promise<void> {
  await saveSettings();
  if (!ui.translateLang) invoke("llm_unload").catch(() => {});
}

// A voice of another pack is forgotten; spoken output without a voice asks for the pack it needs.
export async function applySpeakSettings(): Promise<void> {
  if (ui.speakVoice && !voiceChoices(ui).some((v) => v.id === ui.speakVoice)) ui.speakVoice = "";
  await saveSettings();
  if (!ui.speakTranslation || voiceKind(ui)) return;
  const pack = voicePackToOffer(ui);
  if (pack && !isDownloadPending(ui, pack)) hooks.queueWithEngine(pack);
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
addEventHandler("llm:translated", onTranslated);
addEventHandler("llm:explained", onExplained);
addEventHandler("speak:progress", onSpeakProgress);
addEventHandler("llm:summary", onSummary);
