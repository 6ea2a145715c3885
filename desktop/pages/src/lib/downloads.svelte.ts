// The page's side of downloads and model choice: one download at a time with a queue behind it,
// switching the speech model, the download events and the first-run wizard's entry points.
// Installed at load, so downloads go on whatever view or dialog is shown.
import { invoke } from "./bridge";
import { hasCommand } from "./commands";
import {
  AI_ENGINE, MODEL_TIERS, SPEAKER_MODEL, VOICE_PACK_IDS, downloadFailureText, findModel, isAiDownload,
  isDownloadPending, withEngine,
} from "./models";
import {
  addEventHandler, hooks, refreshAiState, refreshEngineState, refreshModels, refreshSpeakerModelState, saveSettings, ui,
} from "./shell.svelte";
import { isListening, isModelLoading, type ModelInfo } from "./uistate";

export { AI_PACKAGES_UI, MODEL_TIERS, VOICE_PACKS_UI } from "./models";

// Controls that download or switch show only once the back end has the commands they need.
export const canManageSpeechModels = (): boolean =>
  ["list_models", "download_model", "cancel_download", "set_active_model"].every(hasCommand);
export const canManageAiModels = (): boolean =>
  ["ai_models", "ai_status", "download_model", "cancel_download"].every(hasCommand);

function setNote(text: string, failed = false): void {
  ui.settingsNote = text;
  ui.settingsNoteFailed = failed;
}

// A failed download drops the queue behind it; the failure is shown beside each control that
// asked for one of them. One that the Listen button started on first use also reaches the footer.
function failed(error: string, id: string): void {
  const ids = [...new Set([id, ...ui.dlQueue])];
  ui.downloading = null;
  ui.dlQueue = [];
  if (error === download_cancelled) {
    setNote(error);
    ui.dlFailure = null;
  } else {
    const text = downloadFailureText(error);
    setNote("");
    ui.dlFailure = { ids, text };
    if (ui.autoListen) ui.error = text;
  }
  ui.autoListen = false;
}

// The failure to show beside a control that asked for download `id`, or null.
export const downloadFailure = (id: string): string | null =>
  ui.dlFailure && ui.dlFailure.ids.includes(id) ? ui.dlFailure.text : null;

// A start from the queue keeps the note of the download that just ended ("AI engine installed.").
// The back end's text for a download the user cancelled.
const download_cancelled = "download cancelled";

export async function startDownload(id: string, keepNote = false): Promise<void> {
  if (!keepNote) setNote("");
  ui.dlFailure = null;
  ui.downloading = id;
  ui.dlReceived = 0;
  ui.dlTotal = 0;
  try {
    await invoke("download_model", { quant: id });
  } catch (err) {
    // Only "model:done" advances the queue, so what waits behind a refused start would wait forever.
    failed(String(err), id);
  }
}

// The download then ends with "model:error" "download cancelled".
export function cancelDownload(): void {
  invoke("cancel_download").catch((err) => setNote(String(err), true));
}

function startOrQueue(id: string): void {
  if (ui.downloading) ui.dlQueue.push(id);
  else startDownload(id);
}

// AI packages and voice packs: the language-model runtime first when it is missing.
export function queueWithEngine(id: string): void {
  for (const next of withEngine(ui, id)) startOrQueue(next);
}

export function advanceDownloadQueue(): void {
  if (ui.downloading || ui.dlQueue.length === 0) return;
  const [next, ...rest] = ui.dlQueue;
  ui.dlQueue = rest;
  startDownload(next, true);
}

export function pickTier(index: number): void {
  ui.tierIdx = index;
  setNote("");
  const model = findModel(ui, MODEL_TIERS[index].quant);
  if (!model || model.active || ui.downloading) return;
  if (model.installed) activateModel(model);
}

export function downloadSelectedTier(): void {
  ui.wantQuant = MODEL_TIERS[ui.tierIdx].quant;
  startDownload(ui.wantQuant);
}

export function pickOtherModel(id: string): void {
  const model = ui.models.find((m) => m.quant === id && m.other);
  if (!model || model.active || model.downloadAvailable === false || isListening(ui) || isModelLoading(ui)) return;
  if (model.installed) {
    activateModel(model);
    return;
  }
  ui.wantQuant = id;
  if (!ui.downloading) startDownload(id);
  else if (!isDownloadPending(ui, id)) ui.dlQueue.push(id);
}

// The Listen view offers only language detection with VibeVoice.
function followActiveModel(quant: string, path: string | null | undefined): void {
  if (quant === "vibevoice") ui.lang = "auto";
  ui.modelPath = path ?? "";
  refreshEngineState();
}

// The back end stores `modelPath` itself; the changed `lang` goes out with the next save.
export async function activateModel(model: ModelInfo): Promise<void> {
  setNote("");
  try {
    await invoke("set_active_model", { quant: model.quant });
  } catch (err) {
    setNote(String(err), true);
    return;
  }
  ui.wantQuant = null;
  followActiveModel(model.quant, model.path);
  refreshModels();
  const tier = MODEL_TIERS.find((t) => t.quant === model.quant);
  setNote(tier ? `Switched to the "${tier.accuracy}" model.` : "Model switched.");
}

// The next translation loads the chosen model.
export async function useTranslationPackage(id: string): Promise<void> {
  ui.translateModel = id === "translate" ? "good" : "better";
  await saveSettings();
  await invoke("llm_unload").catch(() => {});
}

function onProgress(p: { quant: string; received: number; total: number }): void {
  // A VibeVoice download reports its runtime part as "aiengine"; the page keeps showing VibeVoice.
  if (ui.downloading !== "vibevoice") ui.downloading = p.quant;
  ui.dlReceived = p.received;
  ui.dlTotal = p.total;
}

async function onDone(p: { quant: string; path?: string | null }): Promise<void> {
  const id = p.quant;
  // A speech model is listed as downloaded before its entry stops showing the download, so that
  // it never offers "Download" again while the switch to it loads it.
  if (id !== SPEAKER_MODEL && !isAiDownload(id) && !ui.aiModels.some((m) => m.quant === id)) await refreshModels();
  ui.downloading = null;
  if (id === SPEAKER_MODEL) {
    refreshSpeakerModelState();
    setNote("Speaker model installed.");
  } else if (VOICE_PACK_IDS.includes(id)) {
    refreshAiState();
    setNote("Voice pack installed.");
  } else if (isAiDownload(id) || ui.aiModels.some((m) => m.quant === id)) {
    refreshAiState();
    setNote(id === AI_ENGINE ? "AI engine installed." : "AI model installed.");
  } else {
    await speechModelDone(id, p.path);
    refreshModels();
  }
  advanceDownloadQueue();
}

// A speech model becomes active when it was asked for, or when no model works yet.
async function speechModelDone(id: string, path: string | null | undefined): Promise<void> {
  if (id !== ui.wantQuant && ui.status !== "error" && ui.status !== "loading") {
    setNote("Model downloaded.");
    return;
  }
  ui.wantQuant = null;
  try {
    await invoke("set_active_model", { quant: id });
  } catch (err) {
    setNote(String(err), true);
    return;
  }
  followActiveModel(id, path);
  setNote("Model downloaded and switched.");
}

// A failure or a cancel drops the whole queue. A VibeVoice download reports its runtime part as
// "aiengine"; the failure is VibeVoice's.
function onError(p: { quant: string; message: string }): void {
  failed(p.message, ui.downloading ?? p.quant);
}

// A user who already has a speech model is never asked.
export function maybeShowSetupWizard(): void {
  if (ui.onboarded || ui.showOnboarding || ui.models.length === 0) return;
  if (ui.models.some((m) => m.installed)) {
    ui.onboarded = true;
    saveSettings();
    return;
  }
  if (canManageSpeechModels()) ui.showOnboarding = true;
}

export function finishSetupWizard(): void {
  ui.showOnboarding = false;
  if (!ui.onboarded) {
    ui.onboarded = true;
    saveSettings();
  }
}

hooks.startDownload = (id) => void startDownload(id);
hooks.queueWithEngine = queueWithEngine;
hooks.maybeShowSetupWizard = maybeShowSetupWizard;
addEventHandler("model:progress", onProgress);
addEventHandler("model:done", onDone);
addEventHandler("model:error", onError);
