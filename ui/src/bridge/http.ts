// The test bridge's transport: POST /invoke and a streamed GET /events, both
// with the token header.  Each answer says how many events came before it;
// invoke waits until the stream has delivered those, so a job's last event
// reaches the page before the job's answer, as in the window.
import { JsonLines } from "./lines";
import type { EventCallback, Transport } from "./transport";
import { ShellError, shellErrorFrom } from "./transport";

const SEQ_HEADER = "X-Kelvadrome-Event-Seq";

export function httpTransport(token: string, base = ""): Transport {
  const callbacks: EventCallback[] = [];
  let seq = 0; // number of the last event received
  const waiters: { seq: number; resolve: () => void }[] = [];
  const headers = { "X-Kelvadrome-Token": token };

  const reached = (n: number) =>
    new Promise<void>((resolve) => {
      if (seq >= n) return resolve();
      waiters.push({ seq: n, resolve });
      setTimeout(resolve, 10_000); // a stalled stream never blocks an answer for long
    });
  const wake = () => {
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (seq >= waiters[i].seq) waiters.splice(i, 1)[0].resolve();
    }
  };

  let opened: Promise<void> | null = null;
  const openStream = (): Promise<void> => {
    if (opened) return opened;
    opened = (async () => {
      const res = await fetch(`${base}/events`, { headers, cache: "no-store" });
      if (!res.ok || !res.body) throw `event stream refused (${res.status})`;
      seq = Number(res.headers.get(SEQ_HEADER) ?? 0);
      const reader = res.body.getReader();
      const lines = new JsonLines();
      void (async () => {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          lines.push(value, (line) => {
            seq += 1;
            const e = line as { event?: unknown; payload?: unknown };
            if (typeof e.event === "string") for (const cb of callbacks) cb(e.event, e.payload ?? null);
          });
          wake();
        }
      })().catch(() => undefined);
    })();
    opened.catch(() => {
      opened = null; // the next listen tries again
    });
    return opened;
  };

  return {
    kind: "http",
    async invoke(cmd, args) {
      let res: Response;
      try {
        res = await fetch(`${base}/invoke`, {
          method: "POST",
          headers: { ...headers, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd, args: args ?? {} }),
        });
      } catch (err) {
        throw new ShellError(`the test bridge cannot be reached: ${String(err)}`);
      }
      const body = (await res.json().catch(() => null)) as { ok?: unknown; err?: unknown } | null;
      if (opened) await reached(Number(res.headers.get(SEQ_HEADER) ?? 0));
      if (body && "ok" in body) return body.ok;
      throw shellErrorFrom(body) ?? new ShellError(`the test bridge answered ${res.status}`);
    },
    onEvent(cb) {
      callbacks.push(cb);
    },
    ready: openStream,
  };
}
