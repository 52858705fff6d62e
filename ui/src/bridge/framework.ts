// The page-side object that the desktop shell injects before any page script runs.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten>;
  setTitle(title: string): Promise<void>;
}

declare global {
  interface Window {
    __TARNWICK__?: ShellBridge;
  }
}

function shell(): ShellBridge {
  const bridge = globalThis.window?.__TARNWICK__;
  if (!bridge) throw new Error('err.failed');
  return bridge;
}

export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    return shell().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event: string, handler: (event: ShellEvent) => void): Promise<Unlisten> {
  try {
    return shell().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

export function setWindowTitle(title: string): Promise<void> {
  try {
    return shell().setTitle(title);
  } catch (e) {
    return Promise.reject(e);
  }
}
