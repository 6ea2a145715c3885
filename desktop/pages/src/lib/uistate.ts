// The main page's single state record and its initial values. Every view reads and writes it.
import { hasCommand } from "./commands";
import type { OtherModel } from "./models";

// The engine library and model the back end is set to use; `failure` while none is loaded
// because the load failed (`library`: the engine library itself did not open).
export interface EngineInfo {
  dll: string;
  model: string;
  failure?: { text: string; library: boolean };
}

export interface ModelInfo {
  quant: string;
  sizeMb: number;
  installed: boolean;
  path: string | null;
  active: boolean;
  other?: OtherModel;
  downloadAvailable?: boolean;
}

export interface UpdateInfo {
  updateAvailable: boolean;
  updateRequired: boolean;
  latest: string;
  url: string;
  notes: string;
}

export interface AiStatus {
  engine: boolean;
  translate: boolean;
  assistant: boolean;
  translateModel: boolean;
  translateBetterModel: boolean;
  assistantModel: boolean;
}

export interface SettingsMirror {
  device: string;
  lang: string;
  modelPath: string;
  hotkey: string;
  hotkeyMode: string;
  injection: string;
  translateLang: string;
  dictateTranslated: boolean;
  translatePerSentence: boolean;
  speakTranslation: boolean;
  speakVoice: string;
  speakDevice: string;
  speakVolume: number;
  subtitles: boolean;
  speakerLabels: boolean;
  customWords: string;
  gpu: boolean;
  muteWhileListening: boolean;
  translateModel: string;
  dictationIndicator: boolean;
  analyticsOn: boolean;
  checkUpdatesOn: boolean;
  onboarded: boolean;
  autoDeleteDays: number;
}

export function initialSettingsMirror(): SettingsMirror {
  return {
    device: "",
    lang: "auto",
    modelPath: "",
    hotkey: "",
    hotkeyMode: "ptt",
    injection: "type",
    translateLang: "",
    dictateTranslated: false,
    translatePerSentence: true,
    speakTranslation: false,
    speakVoice: "",
    speakDevice: "",
    speakVolume: 1,
    subtitles: false,
    speakerLabels: false,
    customWords: "",
    gpu: true,
    muteWhileListening: false,
    translateModel: "",
    dictationIndicator: true,
    analyticsOn: true,
    checkUpdatesOn: true,
    onboarded: true,
    autoDeleteDays: 0,
  };
}

export function initialUiState() {
  return {
    // Shell and navigation.
    view: "listen",
    status: "starting",
    error: null as string | null,
    notice: null as string | null,
    dragOver: false,
    update: null as UpdateInfo | null,
    updateDismissed: false,
    showOnboarding: false,
    // Mirrors of back-end state.
    devices: [] as { id: string; label: string }[],
    outputDevices: [] as { id: string; label: string }[],
    speechLiveAllowed: null as boolean | null,
    engine: null as EngineInfo | null,
    models: [] as ModelInfo[],
    ai: {
      engine: false,
      translate: false,
      assistant: false,
      translateModel: false,
      translateBetterModel: false,
      assistantModel: false,
    } as AiStatus,
    aiModels: [] as ModelInfo[],
    diarAvailable: false,
    diarUpgrade: false,
    diarDownloadMb: 0,
    autostart: false,
    llmState: "",
    speakState: "",
    // Settings mirror.
    ...initialSettingsMirror(),
    // Live transcript.
    level: 0,
    lines: [] as any[],
    current: "",
    vibePartial: null as any,
    vibeSessionId: null as number | null,
    speakerBySeq: {} as Record<number, number | null>,
    speakerNames: {} as Record<number, string>,
    translations: {} as Record<number, string | null>,
    liveSummary: "",
    liveSummarizing: false,
    speakProgress: {} as Record<number, string>,
    linePanel: null as any,
    panelLang: "es",
    copiedIdx: null as number | null,
    // Session bookkeeping.
    sessionKind: null as string | null,
    sessionStart: null as number | null,
    sessionEndAt: null as number | null,
    sessionSource: "",
    sessionWords: 0,
    libSessionId: null as number | null,
    // Files, Library and Captions.
    jobs: [] as any[],
    libraryStamp: 0,
    overlayPinned: false,
    // Downloads and model choice.
    downloading: null as string | null,
    dlReceived: 0,
    dlTotal: 0,
    dlQueue: [] as string[],
    wantQuant: null as string | null,
    autoListen: false,
    // The last download that failed, in the user's words, with the downloads it took down: the
    // one that ran and those that waited behind it. Shown beside the controls that asked for them.
    dlFailure: null as { ids: string[]; text: string } | null,
    tierIdx: 3,
    settingsNote: "",
    // The settings note holds a failure (a refused or failed download, a failed switch), which
    // the wizard shows too.
    settingsNoteFailed: false,
    // The dictation hotkey the back end has registered (a `hotkey` setting, blank for the
    // default), as far as the page knows; null when none is.
    hotkeyInForce: "" as string | null,
    // Why the hotkey last typed was not taken, shown beside the hotkey field; empty when it was.
    hotkeyNote: "",
    // Whether a tray host shows the icon: without one the window minimises to the taskbar and
    // closing it quits. Taken as there until the back end says otherwise.
    trayHost: true,
  };
}

export type UiState = ReturnType<typeof initialUiState>;

export const isListening = (ui: UiState) => ui.status === "listening";
export const isModelLoading = (ui: UiState) => ui.status === "starting" || ui.status === "loading";
// The speech model Listen downloads on first use.
export const FIRST_MODEL = "q8_0";

// The engine did not load; Listen loads it again.
export const engineLoadFailed = (ui: UiState) => ui.status === "error" && !!ui.engine?.failure;

// The engine library could not be loaded (a missing, broken or too old file), which no model
// download mends: its file name, the path it was looked for at, and the loader's text.
export function engineLibraryFailure(ui: UiState): { file: string; path: string; detail: string } | null {
  if (!engineLoadFailed(ui) || !ui.engine?.failure?.library) return null;
  const path = ui.engine.dll;
  return { file: path.slice(path.lastIndexOf("/") + 1) || path, path, detail: ui.engine.failure.text };
}

// The failure in the user's words, for the footer and the toast of a Listen that tried again.
export const engineLibraryLine = (failure: { file: string }) =>
  `The speech engine (${failure.file}) could not be loaded`;
export const engineLibraryHint = (failure: { path: string }) =>
  `Put the file back at ${failure.path}, then press Listen.`;

// Listen offers the first download only once the back end can download, and only when the
// engine library is there to run the model.
export const needsFirstModel = (ui: UiState) =>
  hasCommand("download_model") &&
  ui.status === "error" &&
  !engineLibraryFailure(ui) &&
  ui.models.length > 0 &&
  !ui.models.some((m) => m.installed);
