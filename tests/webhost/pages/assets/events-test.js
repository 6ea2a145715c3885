// Records every event the page receives under the names the tests send.
export const received = [];
export function record(names) {
  for (const name of names) {
    window.__VELLORAN__.event.listen(name, (e) => received.push({ event: e.event, payload: e.payload }));
  }
  window.received = received;
}
