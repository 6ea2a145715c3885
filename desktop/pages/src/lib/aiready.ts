// Whether the local language model can translate, and explain and summarise, and what spoken
// translation can do with the voice packs that are installed.
import { hasCommand } from "./commands";
import { HQ_VOICE_LANGS } from "./constants";
import { installedVoiceKind, isSpeakableLang, neededVoicePack, type VoiceKind } from "./text";
import type { UiState } from "./uistate";

export const translationReady = (ui: UiState): boolean => ui.ai.translate;
export const assistantReady = (ui: UiState): boolean => ui.ai.assistant;

export interface Voice {
  id: string;
  label: string;
}

const voices = (entries: [string, string][]): Voice[] => entries.map(([id, label]) => ({ id, label }));

export const HQ_VOICES = voices([
  ["F1", "Female 1"], ["F2", "Female 2"], ["F3", "Female 3"], ["F4", "Female 4"], ["F5", "Female 5"],
  ["M1", "Male 1"], ["M2", "Male 2"], ["M3", "Male 3"], ["M4", "Male 4"], ["M5", "Male 5"],
]);
export const BASIC_VOICES = voices([["m", "Male"], ["f", "Female"]]);

// The spoken-translation controls stay hidden until the back end can speak.
export const canSpeak = (): boolean => hasCommand("speak_sentence");

export const installedPacks = (ui: UiState): Set<string> =>
  new Set(ui.aiModels.filter((m) => m.installed).map((m) => m.quant));

export const voiceKind = (ui: UiState): VoiceKind => installedVoiceKind(ui.translateLang, installedPacks(ui));

// The voice pack to offer for the target language: none once a voice speaks it.
export const voicePackToOffer = (ui: UiState): string | null =>
  voiceKind(ui) ? null : neededVoicePack(ui.translateLang);

export function voiceChoices(ui: UiState): Voice[] {
  const kind = voiceKind(ui);
  return kind === "hq" ? HQ_VOICES : kind === "basic" ? BASIC_VOICES : [];
}

export const isDownloadPending = (ui: UiState, id: string): boolean =>
  ui.downloading === id || ui.dlQueue.includes(id);

// The higher quality voices as an upgrade of the basic ones.
export const offerHqVoices = (ui: UiState): boolean =>
  HQ_VOICE_LANGS.includes(ui.translateLang) && !installedPacks(ui).has("tts-hq") && !isDownloadPending(ui, "tts-hq");

export const speakEnabled = (ui: UiState): boolean =>
  canSpeak() && ui.speakTranslation && isSpeakableLang(ui.translateLang) && voiceKind(ui) !== null && translationReady(ui);
