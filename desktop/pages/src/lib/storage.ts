// The page's local storage; a web view without it reads nothing and writes nothing.
export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // not kept across restarts, nothing else changes
  }
}
