// The page's one way to the shell.  It picks the window's channel when the
// shell injected it, else the test bridge's HTTP transport, and offers the
// calls the screens use: invoke, listen/unlisten, the folder picker, opening
// a web address and opening a file or folder.
import type { AnswerOf, ArgsOf, CommandName } from "./commands";
import { httpTransport } from "./http";
import { takeBridgeToken } from "./lines";
import type { Transport } from "./transport";
import { webkitTransport } from "./webkit";

export { rejectionCode, rejectionText, ShellError } from "./transport";
export type { ErrorCode } from "./transport";

let transport: Transport | null = null;

function current(): Transport {
  if (transport) return transport;
  if (typeof window !== "undefined" && window.__KD_IPC__) {
    transport = webkitTransport(window.__KD_IPC__);
  } else {
    const token = takeBridgeToken(window.location, window.sessionStorage, window.history) ?? "";
    transport = httpTransport(token);
  }
  transport.onEvent(dispatch);
  return transport;
}

// For tests of page logic: use this transport from now on.
export function useTransportForTests(t: Transport): void {
  transport = t;
  t.onEvent(dispatch);
}

export function transportKind(): Transport["kind"] {
  return current().kind;
}

export type { AnswerOf, ArgsOf, CommandName, Commands } from "./commands";
export type * from "./records";

// A command without arguments may be called without them.
type ArgsParam<K extends CommandName> = NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];
type NoArgs = Record<string, never>;

// Calls a command; rejects with a ShellError (the shell's text and code).
export function invoke<K extends CommandName>(cmd: K, ...[args]: ArgsParam<K>): Promise<AnswerOf<K>> {
  return current().invoke(cmd, (args ?? {}) as Record<string, unknown>) as Promise<AnswerOf<K>>;
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}
export type UnlistenFn = () => Promise<void>;

const handlers = new Map<number, { event: string; handler: (e: ShellEvent<unknown>) => void }>();
let nextHandler = 1;

function dispatch(name: string, payload: unknown): void {
  for (const [id, h] of [...handlers]) {
    if (h.event === name) h.handler({ event: name, id, payload });
  }
}

// Subscribes to a named event.  The promise resolves once the subscription
// is confirmed: a command invoked after that cannot send an event too early.
export async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const t = current();
  await t.ready();
  const id = nextHandler++;
  handlers.set(id, { event, handler: handler as (e: ShellEvent<unknown>) => void });
  let eventId: unknown;
  try {
    eventId = await t.invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: id });
  } catch (err) {
    handlers.delete(id);
    throw err;
  }
  return async () => {
    handlers.delete(id);
    await t.invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

// Sends an event to every listener, the page included.
export function emit(event: string, payload?: unknown): Promise<null> {
  return invoke("plugin:event|emit", { event, payload: payload ?? null });
}

export interface FolderDialogOptions {
  title?: string;
  defaultPath?: string;
}

// The native folder picker: the chosen path, or null when cancelled.
export async function openFolderDialog(options: FolderDialogOptions = {}): Promise<string | null> {
  const answer = await invoke("plugin:dialog|open", {
    options: { directory: true, multiple: false, ...options },
  });
  return typeof answer === "string" ? answer : null;
}

// The native file picker (one existing file): its path, or null when cancelled.
export async function openFileDialog(options: FolderDialogOptions = {}): Promise<string | null> {
  const answer = await invoke("plugin:dialog|open", {
    options: { directory: false, multiple: false, ...options },
  });
  return typeof answer === "string" ? answer : null;
}

// Opens an https address in the user's browser.
export function openUrl(url: string): Promise<null> {
  return invoke("plugin:opener|open_url", { url, with: null });
}

// Opens a folder in the desktop's file manager, or a file (a report, say)
// with its default application; the shell refuses programs and relative paths.
export function openPath(path: string): Promise<null> {
  return invoke("plugin:opener|open_path", { path, with: null });
}
