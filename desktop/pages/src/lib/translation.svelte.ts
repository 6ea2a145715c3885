// Applying the translation choices: the target language and spoken output of translations.
import { invoke } from "./bridge";
import { queueWithEngine } from "./downloads.svelte";
import { isDownloadPending } from "./models";
import { saveSettings, ui } from "./shell.svelte";
import { installedVoiceKind, neededVoicePack } from "./text";

// Without a target the language model is released.
export async function applyTranslateLang(): Promise<void> {
  await saveSettings();
  if (!ui.translateLang) await invoke("llm_unload").catch(() => {});
}

// Spoken output asks for the voice pack its language needs, once.
export async function applySpeakSettings(): Promise<void> {
  await saveSettings();
  if (!ui.speakTranslation || installedVoiceKind(ui.translateLang, installedPacks())) return;
  const pack = neededVoicePack(ui.translateLang);
  if (pack && !isDownloadPending(ui, pack)) queueWithEngine(pack);
}

export const installedPacks = (): Set<string> =>
  new Set(ui.aiModels.filter((m) => m.installed).map((m) => m.quant));
