// Summaries asked for in the Library view. The answer event carries only the Library's request id,
// and answers come in the order of the requests, so the sessions that asked wait in that order: an
// answer belongs to the first of them and is never shown or stored for another session.
import { invoke } from "./bridge";
import { addEventHandler } from "./shell.svelte";
import type { LlmResult } from "./text";

export const LIBRARY_REQUEST_ID = 800000;

export type LlmAnswer = LlmResult;

// The Library's line panel asks with ids after LIBRARY_REQUEST_ID, the next one for each request,
// so that an answer to an earlier request never lands in the panel open now.
const PANEL_ID_SPAN = 99999;
let panelRequests = 0;
export const nextLibraryPanelId = (): number => LIBRARY_REQUEST_ID + 1 + (panelRequests++ % PANEL_ID_SPAN);

const waiting: { session: number; token: number }[] = $state([]);
let lastToken = 0;
let deliver: ((session: number, answer: LlmAnswer) => void) | null = null;

export const summaryPending = (session: number) => waiting.some((w) => w.session === session);

// Rejects with the command's error text; the request is then no longer waiting.
export async function requestSessionSummary(session: number, text: string): Promise<void> {
  const token = ++lastToken;
  waiting.push({ session, token });
  try {
    await invoke("llm_summarize", { id: LIBRARY_REQUEST_ID, text });
  } catch (err) {
    const i = waiting.findIndex((w) => w.token === token);
    if (i >= 0) waiting.splice(i, 1);
    throw err;
  }
}

// The shown Library view takes the answers; while it is not shown they are dropped.
export function takeSessionSummaries(handler: (session: number, answer: LlmAnswer) => void): () => void {
  deliver = handler;
  return () => {
    if (deliver === handler) deliver = null;
  };
}

addEventHandler("llm:summary", (p: LlmAnswer) => {
  if (p.id !== LIBRARY_REQUEST_ID) return;
  const asked = waiting.shift();
  if (asked) deliver?.(asked.session, p);
});
