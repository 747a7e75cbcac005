// The window's transport: the shell injects window.__KD_IPC__ into the top
// frame of our own page only (it carries the per-launch token).
import type { EventCallback, Transport } from "./transport";
import { rejectionCode, rejectionText, ShellError } from "./transport";

export interface KdIpc {
  // Rejects with an Error whose message is the shell's text and whose
  // `code` is the refusal's code.
  invoke(cmd: string, argsJson: string): Promise<string>;
  setEventHandler(cb: (name: string, payloadJson: string) => void): void;
}

declare global {
  interface Window {
    __KD_IPC__?: KdIpc;
  }
}

export function webkitTransport(ipc: KdIpc): Transport {
  const callbacks: EventCallback[] = [];
  ipc.setEventHandler((name, payloadJson) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      return;
    }
    for (const cb of callbacks) cb(name, payload);
  });
  return {
    kind: "webkit",
    async invoke(cmd, args) {
      let answer: string;
      try {
        answer = await ipc.invoke(cmd, JSON.stringify(args ?? {}));
      } catch (err) {
        // The channel rejects with an Error: the shell's text as its
        // message, the code beside it.
        throw new ShellError(rejectionText(err), rejectionCode(err));
      }
      return JSON.parse(answer);
    },
    onEvent(cb) {
      callbacks.push(cb);
    },
    ready: () => Promise.resolve(),  // the window delivers every event it is handed
  };
}
