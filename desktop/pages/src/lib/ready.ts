// Calls a command, retrying while the back end has not finished its set-up.

const NOT_READY = "state not managed";
const RETRIES = 50;
const WAIT_MS = 100;

export async function invokeWhenReadyWith<T>(
  call: () => Promise<T>,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
): Promise<T> {
  for (let attempt = 0; ; attempt++) {
    try {
      return await call();
    } catch (err) {
      if (attempt >= RETRIES || !String(err).includes(NOT_READY)) throw err;
      await sleep(WAIT_MS);
    }
  }
}
