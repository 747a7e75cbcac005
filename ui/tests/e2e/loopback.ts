// Small HTTP servers on 127.0.0.1 for browser flows: an update feed and a
// chat-completions provider.  Each records the requests it was sent.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";

export interface Recorded {
  method: string;
  url: string;
  headers: IncomingMessage["headers"];
  body: string;
}

export interface LoopbackServer {
  url: string; // http://127.0.0.1:PORT
  requests: Recorded[];
  close(): Promise<void>;
}

type Handler = (req: Recorded) => { status: number; headers?: Record<string, string>; body: string };

export async function startLoopbackServer(handler: Handler): Promise<LoopbackServer> {
  const requests: Recorded[] = [];
  const server: Server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on("data", (c: Buffer) => {
      size += c.length;
      if (size <= 1 << 20) chunks.push(c);
    });
    req.on("end", () => {
      const rec: Recorded = {
        method: req.method ?? "",
        url: req.url ?? "",
        headers: req.headers,
        body: Buffer.concat(chunks).toString("utf8"),
      };
      requests.push(rec);
      const out = handler(rec);
      res.writeHead(out.status, { "Content-Type": "application/json", ...(out.headers ?? {}) });
      res.end(out.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// An update feed that serves whatever document the test sets (CORS open, as
// a real feed read from the program's own page origin must be).
export async function startFeed(): Promise<LoopbackServer & { set(doc: unknown): void }> {
  let doc: unknown = null;
  const s = await startLoopbackServer(() => ({
    status: doc === null ? 404 : 200,
    headers: { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" },
    body: JSON.stringify(doc),
  }));
  return { ...s, set: (d) => (doc = d) };
}

// A chat-completions provider that answers every request with one reply.
export async function startChatServer(reply = "OK"): Promise<LoopbackServer> {
  return startLoopbackServer((req) =>
    req.method === "POST" && req.url.endsWith("/chat/completions")
      ? {
          status: 200,
          body: JSON.stringify({
            id: "chatcmpl-test",
            object: "chat.completion",
            choices: [{ index: 0, message: { role: "assistant", content: reply }, finish_reason: "stop" }],
            usage: { prompt_tokens: 12, completion_tokens: 1, total_tokens: 13 },
          }),
        }
      : { status: 404, body: JSON.stringify({ error: { message: "not found" } }) },
  );
}
