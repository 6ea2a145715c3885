// The catalogue as the pages show it, and the rules that decide what each model and download
// row offers. Pure functions of the page state, shared by the Settings view and the wizard.
import { formatBytes } from "./text";
import type { AiStatus, ModelInfo, UiState } from "./uistate";

export interface ModelTier {
  quant: string;
  accuracy: string;
  hint: string;
}

// The slider positions of the speech model, smallest first.
export const MODEL_TIERS: readonly ModelTier[] = [
  { quant: "tiny", accuracy: "Tiny", hint: "Starts in seconds" },
  { quant: "q4_k", accuracy: "Good", hint: "Smallest full model" },
  { quant: "q6_k", accuracy: "Great", hint: "Middle ground" },
  { quant: "q8_0", accuracy: "Best", hint: "Recommended" },
];

export interface AiPackage {
  quant: string;
  title: string;
  model: string;
  runs: string[];
}

export const AI_PACKAGES_UI: readonly AiPackage[] = [
  { quant: "translate", title: "Translation", model: "Hy-MT2 1.8B", runs: ["CPU", "GPU"] },
  { quant: "translate-better", title: "Translation, higher quality", model: "Hy-MT2 7B", runs: ["GPU"] },
  { quant: "assistant", title: "Summaries and explanations", model: "Gemma 4", runs: ["GPU"] },
];

export interface VoicePack {
  quant: string;
  title: string;
  model: string;
  desc: string;
}

export const VOICE_PACKS_UI: readonly VoicePack[] = [
  {
    quant: "tts-basic",
    title: "Basic voices",
    model: "eSpeak NG",
    desc: "33 languages. Robotic but instant; downloads on its own when spoken translation is turned on.",
  },
  {
    quant: "tts-hq",
    title: "Higher quality voices",
    model: "Supertonic 3",
    desc: "Natural voices in 31 languages. Used automatically for the languages it covers.",
  },
];

// The language-model runtime that every AI package needs.
export const AI_ENGINE = "aiengine";
export const SPEAKER_MODEL = "speakers";
export const VOICE_PACK_IDS = VOICE_PACKS_UI.map((p) => p.quant);
const AI_IDS = [AI_ENGINE, ...AI_PACKAGES_UI.map((p) => p.quant), ...VOICE_PACK_IDS];

export interface OtherModel {
  id: string;
  name: string;
  description: string;
  languages: string[];
  engine: string;
  file: string;
  r2Base: string;
  estimatedSizeMb: number;
  files: { name: string; bytes: number; sha256: string }[];
}

type Downloads = Pick<UiState, "downloading" | "dlQueue">;
type Catalogue = Downloads & Pick<UiState, "models" | "aiModels" | "ai" | "dlReceived" | "dlTotal">;

const MIB = 1048576;

export const isDownloadPending = (s: Downloads, id: string): boolean => s.downloading === id || s.dlQueue.includes(id);
export const findAiModel = (s: Pick<UiState, "aiModels">, id: string): ModelInfo | undefined =>
  s.aiModels.find((m) => m.quant === id);
const aiInstalled = (s: Pick<UiState, "aiModels">, id: string) => !!findAiModel(s, id)?.installed;
export const findModel = (s: Pick<UiState, "models">, id: string): ModelInfo | undefined =>
  s.models.find((m) => m.quant === id);

export const percent = (received: number, total: number): number => (total ? Math.round((received / total) * 100) : 0);
export const percentText = (received: number, total: number): string =>
  total ? `${percent(received, total)}%` : "…";

export const tierSize = (m: ModelInfo | undefined): string => (m ? `${m.sizeMb} MB` : "…");
// AI packages and voice packs are listed in MiB and shown in decimal units.
export const packSize = (m: ModelInfo | undefined): string => (m ? formatBytes(m.sizeMb * MIB) : "…");

export function extraModelSize(sizeMb: number | undefined): string {
  if (sizeMb === undefined) return "…";
  return sizeMb >= 1000 ? `${(sizeMb / 1000).toFixed(2)} gigabytes` : `${sizeMb} megabytes`;
}

export const activeTierIndex = (models: ModelInfo[]): number =>
  MODEL_TIERS.findIndex((t) => models.some((m) => m.quant === t.quant && m.active));

const bothTranslationModels = (ai: AiStatus) => ai.translateModel && ai.translateBetterModel;

// The translation package that translations use: with both installed the stored choice decides.
export function activeTranslationPackage(ai: AiStatus, translateModel: string): string | null {
  if (bothTranslationModels(ai)) return translateModel === "good" ? "translate" : "translate-better";
  if (ai.translateBetterModel) return "translate-better";
  if (ai.translateModel) return "translate";
  return null;
}

export type AiControl = "progress" | "engine" | "queued" | "active" | "use" | "installed" | "download";

// What the row of an AI package offers, first match wins.
export function aiRowControl(s: Catalogue & Pick<UiState, "translateModel">, id: string): AiControl {
  if (s.downloading === id) return "progress";
  const pending = isDownloadPending(s, id);
  if (s.downloading === AI_ENGINE && pending) return "engine";
  if (pending) return "queued";
  if (!aiInstalled(s, id)) return "download";
  if (bothTranslationModels(s.ai)) {
    const active = activeTranslationPackage(s.ai, s.translateModel);
    if (id === active) return "active";
    if (id === "translate" || id === "translate-better") return "use";
  }
  return "installed";
}

export function voiceRowControl(s: Catalogue, id: string): "progress" | "queued" | "installed" | "download" {
  if (s.downloading === id) return "progress";
  if (isDownloadPending(s, id)) return "queued";
  return aiInstalled(s, id) ? "installed" : "download";
}

// What `queueWithEngine` asks for: the runtime first when it is missing, then the package.
export function withEngine(s: Catalogue, id: string): string[] {
  const ids: string[] = [];
  if (!s.ai.engine && !isDownloadPending(s, AI_ENGINE)) ids.push(AI_ENGINE);
  if (!aiInstalled(s, id) && !isDownloadPending(s, id)) ids.push(id);
  return ids;
}

export const isAiDownload = (id: string): boolean => AI_IDS.includes(id);

const pendingIds = (s: Downloads) => (s.downloading ? [s.downloading, ...s.dlQueue] : s.dlQueue);

export const speechDownloadPending = (s: Catalogue): boolean =>
  pendingIds(s).some((id) => s.models.some((m) => m.quant === id));
export const aiDownloadPending = (s: Catalogue): boolean => pendingIds(s).some(isAiDownload);
export const translationOffered = (s: Catalogue): boolean =>
  s.ai.translate || isDownloadPending(s, "translate") || isDownloadPending(s, "translate-better");

// The wizard's words for a download: "Downloading the {name}", "{name} 37% · …".
export function downloadName(s: Catalogue, id: string): string {
  if (id === AI_ENGINE) return "AI engine";
  if (id === "tts-hq") return "higher quality voices";
  if (id === "tts-basic") return "basic voices";
  const pkg = AI_PACKAGES_UI.find((p) => p.quant === id);
  if (pkg) return pkg.title;
  const tier = MODEL_TIERS.find((t) => t.quant === id);
  if (tier) return `${tier.accuracy} speech model`;
  const other = findModel(s, id)?.other as OtherModel | undefined;
  return other?.name ?? "model";
}

// The wizard's size of an AI card: a package counts the runtime that comes with it.
export function wizardPackSize(s: Catalogue, id: string): string {
  const entry = findAiModel(s, id);
  if (!entry) return "…";
  const isPackage = AI_PACKAGES_UI.some((p) => p.quant === id);
  const engine = isPackage && !s.ai.engine ? (findAiModel(s, AI_ENGINE)?.sizeMb ?? 0) : 0;
  return formatBytes((entry.sizeMb + engine) * MIB);
}

// The wizard's forward button: "Skip for now" on the AI step while nothing there was chosen.
export function wizardNextLabel(step: number, s: Catalogue, lastStep: number): string {
  if (step === lastStep) return "Start listening";
  const chosen = aiDownloadPending(s) || s.ai.translateModel || s.ai.assistantModel || aiInstalled(s, "tts-hq");
  return step === 1 && !chosen ? "Skip for now" : "Continue";
}

// A download's error text in words a user understands. The back end names what failed with
// the transfer's own text ("download failed: Could not resolve host: …", "downloading model.bin:
// 404 Not Found", "model.bin interrupted: …", "model.bin: checksum failed; …"); other texts are
// shown as they are.
export function downloadFailureText(error: string): string {
  let m = /^(?:download failed|downloading .+?): ((?:HTTP )?\d{3}(?: .*)?)$/s.exec(error);
  if (m) return `The model server refused the download (${m[1]}). Try again later.`;
  m = /^(?:download failed|downloading .+?): (.*)$/s.exec(error);
  if (m) return `Could not reach the model server (${m[1]}). Check the internet connection and try again.`;
  m = /^(?:download|.+?) interrupted: (.*)$/s.exec(error);
  if (m) return `The download was interrupted (${m[1]}). Try again; it goes on where it stopped.`;
  if (/: got \d+ bytes, expected \d+/.test(error)) return "The download stopped early. Try again; it goes on where it stopped.";
  if (/: checksum failed; /.test(error) || /: download exceeds expected size$/.test(error))
    return "The downloaded file was damaged on the way. Download it again.";
  return error;
}
