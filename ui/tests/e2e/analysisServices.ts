// What the assisted analysis talks to, made real for a browser flow: a
// desktop keyring (a private D-Bus session bus and gnome-keyring-daemon,
// unlocked, under a temporary home) and a chat-completions server on
// loopback that records every request.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, type IncomingHttpHeaders } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export function keyringUnavailable(): string | null {
  for (const t of ["dbus-daemon", "gnome-keyring-daemon", "dbus-send"]) {
    if (spawnSync("sh", ["-c", `command -v ${t}`], { timeout: 5_000 }).status !== 0) return `needs ${t}`;
  }
  return null;
}

export interface Keyring {
  env: Record<string, string>; // HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS for the bridge
  stop(): Promise<void>;
}

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  for (let i = 0; i < 50 && child.exitCode === null && child.signalCode === null; i++) await sleep(20);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

export async function startKeyring(): Promise<Keyring> {
  const home = mkdtempSync(join(tmpdir(), "kd-home-"));
  const runDir = join(home, "run");
  for (const d of [join(home, ".config"), join(home, ".local", "share"), runDir]) mkdirSync(d, { recursive: true });
  chmodSync(runDir, 0o700);
  const socket = join(runDir, "bus");
  const env: Record<string, string> = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_RUNTIME_DIR: runDir,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${socket}`,
  };
  const childEnv = { ...process.env, ...env };
  const children: ChildProcess[] = [];
  const stop = async () => {
    for (const c of children.reverse()) await stopChild(c);
    rmSync(home, { recursive: true, force: true });
  };
  try {
    children.push(
      spawn("dbus-daemon", ["--session", "--nofork", "--nopidfile", `--address=${env.DBUS_SESSION_BUS_ADDRESS}`], {
        env: childEnv,
        stdio: "ignore",
      }),
    );
    for (let i = 0; i < 250 && !existsSync(socket); i++) await sleep(20);
    if (!existsSync(socket)) throw new Error("the private session bus did not start");
    const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: childEnv,
      stdio: ["pipe", "ignore", "ignore"],
    });
    children.push(daemon);
    daemon.stdin!.end("kd-e2e-keyring");
    for (let i = 0; i < 250; i++) {
      const probe = spawnSync(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env: childEnv, encoding: "utf8", timeout: 5_000 },
      );
      if (probe.stdout?.includes("boolean true")) return { env, stop };
      await sleep(20);
    }
    throw new Error("the keyring did not come up on the private bus");
  } catch (err) {
    await stop();
    throw err;
  }
}

export interface ChatRequest {
  url: string;
  headers: IncomingHttpHeaders;
  body: string;
}

export interface ChatServer {
  baseUrl: string; // http://127.0.0.1:PORT (the provider adds /chat/completions)
  requests: ChatRequest[];
  close(): Promise<void>;
}

// Answers every chat-completions call with `content` as the assistant's message.
export async function startChatServer(content: string, usage = { prompt_tokens: 1834, completion_tokens: 212 }): Promise<ChatServer> {
  const requests: ChatRequest[] = [];
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    let size = 0;
    req.on("data", (c: Buffer) => {
      size += c.length;
      if (size <= 4 << 20) chunks.push(c);
    });
    req.on("end", () => {
      requests.push({ url: req.url ?? "", headers: req.headers, body: Buffer.concat(chunks).toString("utf8") });
      if (req.method !== "POST" || !(req.url ?? "").endsWith("/chat/completions")) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "not found" } }));
        return;
      }
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(
        JSON.stringify({
          id: "chatcmpl-e2e",
          object: "chat.completion",
          choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
          usage: { ...usage, total_tokens: usage.prompt_tokens + usage.completion_tokens },
        }),
      );
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
