// The page's stored settings: JSON values in local storage, read once at start and written whole
// after each change. Storage can be missing, full or refused; the page then goes on with what it
// holds in memory.

export function readStored(key: string): unknown {
  let text: string | null = null;
  try {
    text = globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return {};
  }
  if (text === null) return {};
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null ? value : {};
  } catch {
    return {};
  }
}

export function writeStored(key: string, value: unknown): void {
  try {
    globalThis.localStorage?.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage keeps the value in memory only.
  }
}
