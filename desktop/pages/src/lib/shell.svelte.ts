// The main page's shell: the state record, the wrapped command calls and the start-up order.
import { emitTo, invoke, listen, messageDialog, onDragDrop, openUrl } from "./bridge";
import { invokeWhenReadyWith } from "./ready";
import { applyStoredSettings, buildSettingsObject, effectiveHotkey, hotkeyRefusal } from "./settings";
import {
  FIRST_MODEL, engineLibraryFailure, engineLibraryHint, engineLibraryLine, initialUiState, isListening, needsFirstModel,
} from "./uistate";

export const ui = $state(initialUiState());

// Hooks the views install for the parts of the start-up and events they own.
export const hooks: {
  maybeShowSetupWizard: () => void;
  startDownload: (id: string) => void;
  queueWithEngine: (id: string) => void;
  queueFiles: (paths: string[]) => void;
  commitLine: () => void;
  finishSession: () => void;
  toggleOverlay: () => Promise<void>;
  eventHandlers: Record<string, (payload: any) => void>;
} = {
  maybeShowSetupWizard: () => {},
  startDownload: () => {},
  queueWithEngine: () => {},
  queueFiles: () => {},
  commitLine: () => {},
  finishSession: () => {},
  toggleOverlay: async () => {},
  eventHandlers: {},
};

// Adds a handler for an event beside any that another module installed; both run, older first.
export function addEventHandler(event: string, handler: (payload: any) => void): void {
  const previous = hooks.eventHandlers[event];
  hooks.eventHandlers[event] = previous
    ? (p) => {
        previous(p);
        handler(p);
      }
    : handler;
}

export function invokeWhenReady<T = any>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeWhenReadyWith(() => invoke<T>(cmd, args));
}

// The `hotkey` of the record the back end stores; it registers a hotkey only when that changes.
let storedHotkey = "";

export async function saveSettings(): Promise<void> {
  const hotkey = ui.hotkey;
  try {
    await invoke("set_settings", { settings: buildSettingsObject(ui) });
    if (effectiveHotkey(hotkey) !== effectiveHotkey(storedHotkey)) ui.hotkeyInForce = hotkey;
    storedHotkey = hotkey;
  } catch (err) {
    const refusal = hotkeyRefusal(String(err));
    if (refusal === null) {
      ui.error = String(err);
      // The footer shows errors only in the "error" state; tell the user here too.
      showToast(`Settings were not saved: ${err}`);
      return;
    }
    // The record was stored; only its hotkey was not registered, and the back end keeps the one
    // registered before. That one goes back into the settings, so that it also works after a restart.
    // The reason shows beside the hotkey field, where the user looks, and covers nothing.
    storedHotkey = hotkey;
    const kept = ui.hotkeyInForce;
    if (kept !== null && effectiveHotkey(kept) !== effectiveHotkey(hotkey)) {
      ui.hotkey = kept;
      ui.hotkeyNote = `${refusal} Dictation keeps ${effectiveHotkey(kept)}; the other settings were saved.`;
      await saveSettings();
    } else {
      ui.hotkeyInForce = null;
      ui.hotkeyNote = `${refusal} No dictation hotkey is registered; the other settings were saved.`;
    }
  }
}

// The hotkey field's change: a new attempt, so the reason a previous one was refused goes. The
// same hotkey again is no new attempt (the back end registers only a changed one): its refusal stays.
export function saveHotkey(): Promise<void> {
  if (effectiveHotkey(ui.hotkey) !== effectiveHotkey(storedHotkey)) ui.hotkeyNote = "";
  return saveSettings();
}

// The stored hotkey as the back end took it at its start: a refusal there shows beside the
// hotkey field, and on the wizard's last step, until a hotkey holds.
function loadHotkeyStatus(): void {
  invoke("hotkey_status").then(
    (v: any) => {
      if (!v?.refusal) return;
      ui.hotkeyInForce = v.hotkey ?? null;
      const refusal = hotkeyRefusal(v.refusal) ?? v.refusal;
      ui.hotkeyNote = v.hotkey
        ? `${refusal} Dictation keeps ${effectiveHotkey(v.hotkey)}.`
        : `${refusal} No dictation hotkey is registered.`;
    },
    () => {},
  );
}

// Whether a tray host runs; the texts about the tray follow it.
export function refreshTrayHost(): void {
  invoke<boolean>("tray_present").then((v) => (ui.trayHost = !!v), () => {});
}

let toastTimer: ReturnType<typeof setTimeout> | undefined;

export function showToast(text: string): void {
  ui.notice = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    if (ui.notice === text) ui.notice = null;
  }, 15000);
}

export function closeToast(): void {
  clearTimeout(toastTimer);
  ui.notice = null;
}

// The toast of the last Listen that found the engine library missing; the next attempt drops it.
let engineLibraryToast = "";

export async function toggleListening(): Promise<void> {
  ui.error = null;
  if (engineLibraryToast && ui.notice === engineLibraryToast) closeToast();
  try {
    if (isListening(ui)) {
      await invoke("stop_listening");
    } else if (needsFirstModel(ui)) {
      if (ui.downloading) return;
      ui.autoListen = true;
      hooks.startDownload(FIRST_MODEL);
    } else {
      // With no engine loaded the back end loads it again first.
      await invoke("start_listening", { device: ui.device || null, lang: ui.lang === "auto" ? null : ui.lang });
    }
  } catch (err) {
    ui.autoListen = false;
    const library = engineLibraryFailure(ui);
    if (library) {
      ui.error = String(err);
      engineLibraryToast = `${engineLibraryLine(library)}. ${engineLibraryHint(library)}`;
      showToast(engineLibraryToast);
    } else {
      refused(err);
    }
  }
}

// A refused command: the footer shows `error` only in the "error" state, so the user hears of
// the refusal in a toast.
export function refused(err: unknown): void {
  ui.error = String(err);
  showToast(String(err));
}

export async function refreshEngineState(): Promise<void> {
  invokeWhenReady<boolean>("speech_live_allowed").then((v) => (ui.speechLiveAllowed = v), () => {});
  invokeWhenReady("engine_info").then((v) => (ui.engine = v), () => {});
}

export async function refreshModels(): Promise<void> {
  try {
    ui.models = await invokeWhenReady("list_models");
  } catch {
    // keeps the last list
  }
}

export function refreshAiState(): void {
  invokeWhenReady("ai_status").then((v) => (ui.ai = v), () => {});
  invokeWhenReady("ai_models").then((v) => (ui.aiModels = v), () => {});
}

export function refreshSpeakerModelState(): void {
  invoke("diar_info").then(
    (v: any) => {
      ui.diarAvailable = !!v.available;
      ui.diarUpgrade = !!v.upgrade;
      ui.diarDownloadMb = Number(v.downloadMb) || 0;
    },
    () => {},
  );
}

export function refreshOutputDevices(): void {
  invoke("list_output_devices").then((v) => (ui.outputDevices = v), () => {});
}

export function checkForUpdate(): void {
  invokeWhenReady("check_updates").then((v) => (ui.update = v), () => {});
}

export function openUpdatePage(): void {
  if (ui.update?.url) invoke("open_update_url", { url: ui.update.url }).catch(() => {});
}

export function openExternal(url: string): void {
  openUrl(url).catch(() => {});
}

export function confirm(text: string, options: { title?: string; kind?: string } = {}): Promise<boolean> {
  return messageDialog(text, { kind: "warning", ...options, buttons: "OkCancel" }).catch(() => false);
}

export function sendToOverlay(event: string, payload: unknown): void {
  emitTo("overlay", event, payload).catch(() => {});
}

function onStatus(p: { state: string; message?: string | null }): void {
  const state = p.state;
  if (state === "ready" || state === "error") {
    if (ui.vibePartial) {
      ui.vibePartial = null;
      ui.current = "";
      hooks.eventHandlers["__clearCurrentParts"]?.(null);
    }
    hooks.finishSession();
  }
  if (state === "ready" && ui.status === "listening") hooks.commitLine();
  if (state === "listening") {
    ui.speakerBySeq = {};
    hooks.eventHandlers["__clearCurrentParts"]?.(null);
  }
  ui.status = state;
  // After a failed load too: the engine's state says what failed.
  if (state === "ready" || state === "error") refreshEngineState();
  ui.error = p.message ?? null;
  if (state !== "listening") ui.level = 0;
  if (state === "ready" && ui.autoListen) {
    ui.autoListen = false;
    toggleListening();
  }
}

const SUBSCRIBED_EVENTS = [
  "vibevoice:hardware",
  "stt:vibevoice",
  "vibevoice:finished",
  "file:vibevoice",
  "stt:status",
  "session:start",
  "inject:error",
  "stt:notice",
  "session:stop",
  "stt:text",
  "stt:level",
  "stt:speaker",
  "file:start",
  "file:result",
  "model:progress",
  "model:done",
  "model:error",
  "llm:status",
  "llm:translated",
  "llm:explained",
  "llm:summary",
  "speak:status",
  "speak:progress",
  "overlay:visible",
  "overlay:pin",
];

// What the shell itself does with an event; the views add theirs through `hooks.eventHandlers`.
const shellHandlers: Record<string, (p: any) => void> = {
  "vibevoice:hardware": (p) => (ui.speechLiveAllowed = p.liveAllowed),
  "stt:status": onStatus,
  "inject:error": (p) => showToast(p.message),
  "stt:notice": (p) => showToast(p.message),
  "stt:level": (p) => (ui.level = p.peak),
  "llm:status": (p) => {
    ui.llmState = p.state;
    if (p.state === "error" && p.message) ui.error = `AI: ${p.message}`;
  },
  "speak:status": (p) => {
    ui.speakState = p.state;
    if (p.state === "error" && p.message) showToast(`Spoken translation: ${p.message}`);
  },
  "overlay:visible": (p) => {
    if (p !== ui.subtitles) {
      ui.subtitles = !!p;
      saveSettings();
    }
  },
  "overlay:pin": (p) => (ui.overlayPinned = !!p),
};

// Subscribes first, then issues every load at once; replies arrive in any order.
export async function startShell(): Promise<() => void> {
  const releases: (() => void)[] = [];
  for (const name of SUBSCRIBED_EVENTS) {
    releases.push(
      await listen(name, (payload) => {
        shellHandlers[name]?.(payload);
        hooks.eventHandlers[name]?.(payload);
      }),
    );
  }
  releases.push(
    await onDragDrop((e) => {
      if (e.kind === "over") ui.dragOver = true;
      else if (e.kind === "drop") {
        ui.dragOver = false;
        hooks.queueFiles(e.paths ?? []);
      } else ui.dragOver = false;
    }),
  );

  invoke("list_devices").then((v) => (ui.devices = v), () => {});
  refreshOutputDevices();
  invokeWhenReady("get_status").then(
    (v: any) => {
      if (ui.status !== "starting") return;
      ui.status = v.state;
      ui.error = v.message ?? null;
    },
    () => {},
  );
  invoke("get_settings").then(
    (stored: any) => {
      const changed = applyStoredSettings(ui, stored ?? {});
      // The back end registered the stored hotkey at its start, unless it says otherwise.
      storedHotkey = ui.hotkeyInForce = ui.hotkey;
      loadHotkeyStatus();
      hooks.maybeShowSetupWizard();
      if (ui.checkUpdatesOn) checkForUpdate();
      if (changed) saveSettings();
    },
    () => {},
  );
  refreshAiState();
  refreshSpeakerModelState();
  refreshEngineState();
  refreshModels().then(() => hooks.maybeShowSetupWizard());
  invoke("get_autostart").then((v) => (ui.autostart = !!v), () => {});
  refreshTrayHost();

  return () => releases.forEach((release) => release());
}
