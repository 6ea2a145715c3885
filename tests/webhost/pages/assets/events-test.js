// A minimal page-side bridge for the tests, speaking the host's message protocol, and a record
// of every event the page receives.
const handler = window.webkit.messageHandlers.velloran;
const post = (message) =>
  handler.postMessage(message).catch((err) => {
    throw typeof err === 'string' ? err : err && err.message !== undefined ? err.message : String(err);
  });
const listeners = new Map();
let nextId = 1;
export const received = [];

export function record(names) {
  window.__velloranEvent = (event, payload) => {
    if (names.includes(event)) received.push({ event, payload });
    for (const [, l] of [...listeners]) if (l.event === event) l.cb(payload);
  };
  window.received = received;
  window.bridge = {
    post,
    invoke: (cmd, args = {}) => post({ kind: 'invoke', cmd, args }),
    emit: (event, payload = null) => post({ kind: 'emit', event, payload }),
    emitTo: (target, event, payload = null) => post({ kind: 'emit', event, payload, target }),
    window: (op, args = {}) => post({ kind: 'window', op, args }),
    listen: (event, cb) => {
      const id = nextId++;
      listeners.set(id, { event, cb });
      return () => listeners.delete(id);
    },
  };
}
