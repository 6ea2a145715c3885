// The pages' only way to the back end: commands with JSON arguments, events both ways, dialogs,
// the link opener and window operations. The host answers through the web view's script-message
// handler; the page tests put a mock transport in its place (mock.ts).

import { mockTransport } from "./mock";

export type EventHandler<T = unknown> = (payload: T) => void;

export interface Transport {
  // Sends one message to the host; resolves with its JSON answer or rejects with its error text.
  post(message: Record<string, unknown>): Promise<unknown>;
  // Registers the function the host calls with every event for this window.
  onEvent(deliver: (event: string, payload: unknown) => void): void;
  // Commands the back end behind a mock does not have yet; the list in commands.ts when absent.
  commandsToCome?: string[];
}

declare global {
  interface Window {
    __velloranMock?: Transport;
    __velloranEvent?: (event: string, payload: unknown) => void;
    webkit?: { messageHandlers: Record<string, { postMessage(message: unknown): Promise<unknown> }> };
  }
}

function hostTransport(): Transport {
  return {
    post(message) {
      const handler = window.webkit?.messageHandlers?.velloran;
      if (!handler) return Promise.reject("the application bridge is not available");
      return handler.postMessage(message);
    },
    onEvent(deliver) {
      window.__velloranEvent = deliver;
    },
  };
}

const transport: Transport = mockTransport || hostTransport();
const listeners = new Map<string, Set<EventHandler>>();

transport.onEvent((event, payload) => {
  for (const handler of [...(listeners.get(event) ?? [])]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`handler of ${event} failed`, err);
    }
  }
});

// Anything the security policy blocks in this page is reported to the host, which logs it: the
// pages must never trip the policy.
if (typeof document !== "undefined") {
  document.addEventListener("securitypolicyviolation", (e) => {
    transport
      .post({ kind: "policy", directive: e.effectiveDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber })
      .catch(() => {});
  });
}

// Errors arrive as the back end's text; keep them as plain strings for the views.
function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

async function post(message: Record<string, unknown>): Promise<any> {
  try {
    return await transport.post(message);
  } catch (err) {
    throw errorText(err);
  }
}

export function invoke<T = any>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ kind: "invoke", cmd, args });
}

// Resolves with the function that ends the subscription.
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<() => void> {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler as EventHandler);
  return () => {
    set!.delete(handler as EventHandler);
  };
}

export function emit(event: string, payload: unknown = null): Promise<void> {
  return post({ kind: "emit", event, payload });
}

export function emitTo(target: string, event: string, payload: unknown = null): Promise<void> {
  return post({ kind: "emit", event, payload, target });
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

// `title` says what the dialog is for. A save's `defaultPath` is a bare file name, proposed in
// the user's documents folder.
export function openDialog(options: { title: string; multiple?: boolean; filters?: DialogFilter[] }): Promise<string | string[] | null> {
  return post({ kind: "dialog", dialog: "open", options });
}

export function saveDialog(options: { title: string; defaultPath?: string; filters?: DialogFilter[] }): Promise<string | null> {
  return post({ kind: "dialog", dialog: "save", options });
}

// `buttons` "OkCancel" adds a Cancel button beside OK; the answer is whether OK was pressed.
export function messageDialog(message: string, options: { title?: string; kind?: string; buttons?: "Ok" | "OkCancel"; okLabel?: string; cancelLabel?: string } = {}): Promise<boolean> {
  return post({ kind: "dialog", dialog: "message", message, options });
}

export function openUrl(url: string): Promise<void> {
  return post({ kind: "open", url });
}

export async function writeClipboard(text: string): Promise<void> {
  await post({ kind: "clipboard", text });
}

// Window operations of the window this page lives in.
export function windowOp<T = any>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ kind: "window", op, args });
}

export interface Monitor {
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
}

export const currentWindow = {
  primaryMonitor: () => windowOp<Monitor | null>("primaryMonitor"),
  outerSize: () => windowOp<{ width: number; height: number }>("outerSize"),
  setPosition: (x: number, y: number) => windowOp<void>("setPosition", { x, y }),
  startDragging: () => windowOp<void>("startDragging"),
  setIgnoreCursorEvents: (ignore: boolean) => windowOp<void>("setIgnoreCursorEvents", { ignore }),
  // "window:moved" {x, y} arrives for this window after it moved.
  onMoved: (handler: EventHandler<{ x: number; y: number }>) => listen("window:moved", handler),
};

export type DragDrop = { kind: "enter" | "over" | "drop" | "leave"; paths: string[] };

// File drag-and-drop notifications of this page's web view.
export function onDragDrop(handler: EventHandler<DragDrop>): Promise<() => void> {
  return listen("window:drag-drop", handler);
}
