// File jobs for the whole life of the page: queueing dropped or picked files, following their
// events, saving finished transcripts to the library, summaries and the exports.
import { invoke, openDialog, saveDialog } from "./bridge";
import { AUDIO_EXTENSIONS } from "./constants";
import { buildSegmentSrt, buildWordSrt, docxParagraphs, exportBaseName, turnsText, type Segment, type Turn, type Word } from "./exports";
import { fileName, interpretFileResult, isAudioPath, libraryRecord, withSegment, type FileJob, type FileResultPayload } from "./filejob";
import { addEventHandler, hooks, showToast, ui } from "./shell.svelte";
import { llmResultText, type LlmResult } from "./text";

// Ids of the Listen view's live summary and of the Library view's requests; file job ids lie between.
const LIVE_SUMMARY_ID = 0;
const FIRST_RESERVED_ID = 800000;

let nextJobId = 1;

const jobs = (): FileJob[] => ui.jobs;
const findJob = (id: number) => jobs().find((j) => j.id === id);

export function updateJob(id: number, changes: Partial<FileJob>): void {
  const i = jobs().findIndex((j) => j.id === id);
  if (i >= 0) ui.jobs[i] = { ...ui.jobs[i], ...changes };
}

export function queueFiles(paths: string[]): void {
  let accepted = 0;
  for (const path of paths) {
    if (!isAudioPath(path)) continue;
    const id = nextJobId++;
    ui.jobs.push({ id, path, name: fileName(path), status: "queued" } satisfies FileJob);
    accepted++;
    invoke("transcribe_file", { id, path, lang: ui.lang === "auto" ? null : ui.lang }).catch((err) =>
      updateJob(id, { status: "error", error: String(err) }),
    );
  }
  if (accepted > 0) ui.view = "files";
}

export async function browseAudioFiles(): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await openDialog({
      title: "Choose audio files to transcribe",
      multiple: true,
      filters: [{ name: "Audio", extensions: AUDIO_EXTENSIONS }],
    });
  } catch {
    return;
  }
  if (Array.isArray(picked)) queueFiles(picked);
  else if (typeof picked === "string") queueFiles([picked]);
}

async function saveFileJobToLibrary(id: number, text: string, words: Word[], turns: Turn[] | undefined): Promise<void> {
  const job = findJob(id);
  if (!job || !text) return;
  const record = libraryRecord(job, text, words, turns);
  try {
    const session = await invoke<number>("library_start_session", { kind: "file", source: job.name });
    updateJob(id, { libId: session });
    for (const line of record.lines) {
      await invoke("library_add_line", { session, at: null, ...line });
    }
    await invoke("library_end_session", { session, durationMs: record.durationMs, words: record.words });
    ui.libraryStamp += 1;
  } catch {
    // A failed write ends the save; what was written stays.
  }
}

function onFileStart(p: { id: number }): void {
  if (findJob(p.id)) updateJob(p.id, { status: "working" });
}

function onFileSegment(p: { id: number; chunk: Segment }): void {
  const job = findJob(p.id);
  if (job) updateJob(p.id, withSegment(job, p.chunk));
}

function onFileResult(p: FileResultPayload): void {
  if (!findJob(p.id)) return;
  const { changes, save } = interpretFileResult(p);
  updateJob(p.id, changes);
  if (save) saveFileJobToLibrary(p.id, changes.text ?? "", changes.words ?? [], changes.turns);
}

export async function summarizeFileJob(id: number): Promise<void> {
  const job = findJob(id);
  if (!job?.text) return;
  updateJob(id, { summarizing: true, summary: undefined });
  try {
    await invoke("llm_summarize", { id, text: job.text });
  } catch (err) {
    updateJob(id, { summary: `⚠ ${err}`, summarizing: false });
  }
}

function onSummary(p: LlmResult): void {
  if (p.id === LIVE_SUMMARY_ID || p.id >= FIRST_RESERVED_ID) return;
  const job = findJob(p.id);
  if (!job) return;
  const summary = llmResultText(p, "summarization failed");
  updateJob(p.id, { summary, summarizing: false });
  if (p.ok && job.libId != null) {
    invoke("library_set_summary", { session: job.libId, summary }).catch(() => {});
  }
}

// What an export saves: the save dialog's title and its one filter.
export interface ExportKind {
  title: string;
  filter: { name: string; extensions: string[] };
}

export const TXT_EXPORT: ExportKind = { title: "Save the transcript as text", filter: { name: "TXT", extensions: ["txt"] } };
export const SRT_EXPORT: ExportKind = { title: "Save the transcript as subtitles", filter: { name: "SRT", extensions: ["srt"] } };
export const DOCX_EXPORT: ExportKind = {
  title: "Save the transcript as a Word document",
  filter: { name: "Word document", extensions: ["docx"] },
};

export const savedText = (path: string) => `Saved to ${path}`;

// Asks where to save (a cancelled dialog ends the export) and writes; `onSaved` gets the path
// written. A failure is told to the user, in a toast unless the caller shows it elsewhere.
export async function saveExport(
  kind: ExportKind,
  defaultPath: string,
  write: (path: string) => Promise<unknown>,
  onSaved: (path: string) => void,
  onFailure: (err: unknown) => void = (err) => showToast(String(err)),
): Promise<void> {
  try {
    const path = await saveDialog({ title: kind.title, defaultPath, filters: [kind.filter] });
    if (!path) return;
    await write(path);
    onSaved(path);
  } catch (err) {
    onFailure(err);
  }
}

const jobSaved = (job: FileJob) => (path: string) => updateJob(job.id, { savedTo: path });

export function exportFileJob(job: FileJob, format: "txt" | "srt"): Promise<void> {
  const base = exportBaseName(job.name);
  let contents: string;
  if (format === "txt") contents = job.turns ? turnsText(job.turns) : (job.text ?? "");
  else contents = job.chunks ? buildSegmentSrt(job.chunks) : buildWordSrt(job.words ?? []);
  const kind = format === "txt" ? TXT_EXPORT : SRT_EXPORT;
  return saveExport(kind, `${base}.${format}`, (path) => invoke("save_text_file", { path, contents }), jobSaved(job));
}

export function exportFileJobDocx(job: FileJob): Promise<void> {
  const title = exportBaseName(job.name);
  const paragraphs = job.turns ? docxParagraphs(job.turns) : [{ label: null, text: job.text ?? "" }];
  return saveExport(DOCX_EXPORT, `${title}.docx`, (path) => invoke("save_docx", { path, title, paragraphs }), jobSaved(job));
}

hooks.queueFiles = queueFiles;
hooks.eventHandlers["file:start"] = onFileStart;
hooks.eventHandlers["file:vibevoice"] = onFileSegment;
hooks.eventHandlers["file:result"] = onFileResult;
addEventHandler("llm:summary", onSummary);
