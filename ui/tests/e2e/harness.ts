// Starts the test bridge and Debian's chromium, and opens the real page
// through the bridge.  UI flows are written with it:
//
//   const h = await startHarness();
//   await h.queueFolderAnswers(["/tmp/out"]);
//   await h.page.getByRole("button", { name: "Choose folder" }).click();
//   ...
//   await h.close();
//
// The bridge binary comes from KD_TESTBRIDGE (set by scripts/test), else
// ../build/shell/kelvadrome-testbridge.  Screenshots go to KD_E2E_OUT.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";

import { chromium, type BrowserContext, type Page } from "playwright-core";

export const CHROMIUM = process.env.KD_CHROMIUM ?? "/usr/bin/chromium";
export const TESTBRIDGE =
  process.env.KD_TESTBRIDGE ?? resolve(__dirname, "../../../build/shell/kelvadrome-testbridge");
export const OUT_DIR = process.env.KD_E2E_OUT ?? resolve(__dirname, "../../../build/screenshots");

export interface Harness {
  baseUrl: string;
  token: string;
  page: Page;
  context: BrowserContext;
  // Page errors and console errors (policy violations included) so far.
  consoleErrors: string[];
  // Calls a command directly on the bridge ({"ok"} or {"err"} as the bridge answers).
  call(cmd: string, args?: Record<string, unknown>): Promise<{ ok?: unknown; err?: string }>;
  // The folder picker's next answers (null: the user cancelled).
  queueFolderAnswers(answers: (string | null)[]): Promise<void>;
  openedUrls(): Promise<string[]>;
  // The files and folders the page asked the opener for (as the shell resolved them).
  openedPaths(): Promise<string[]>;
  screenshot(name: string): Promise<string>;
  close(): Promise<void>;
}

export interface HarnessOptions {
  env?: Record<string, string>;  // extra environment of the bridge (e.g. APPDATA)
  // Runs the bridge under another account (e.g. nobody, to see the page
  // without root rights).
  uid?: number;
  gid?: number;
  viewport?: { width: number; height: number };
}

// Another account may not reach the build folder (a clone under a home
// folder of mode 0700, as root's is): it runs a copy of the bridge from a
// temporary folder that every account can enter.  The bridge carries the
// page inside it, so the copy needs nothing else.
function reachableCopy(): { path: string; dir: string } {
  const dir = mkdtempSync(join(tmpdir(), "kd-bridge-"));
  chmodSync(dir, 0o755);
  const path = join(dir, "kelvadrome-testbridge");
  copyFileSync(TESTBRIDGE, path);
  chmodSync(path, 0o755);
  return { path, dir };
}

async function startBridge(
  env: Record<string, string>,
  ids: { uid?: number; gid?: number },
): Promise<{ child: ChildProcess; port: number; token: string }> {
  const copy = ids.uid !== undefined ? reachableCopy() : undefined;
  const child = spawn(copy?.path ?? TESTBRIDGE, [], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
    ...(copy ? { cwd: copy.dir } : {}),
    ...ids,
  });
  if (copy) child.once("exit", () => rmSync(copy.dir, { recursive: true, force: true }));
  const rl = createInterface({ input: child.stdout! });
  const first = await new Promise<string>((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error("the test bridge printed no port line")), 30_000);
    rl.once("line", (line) => {
      clearTimeout(timer);
      resolveLine(line);
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the test bridge exited (${code})`)));
  });
  rl.close();
  const hello = JSON.parse(first) as { port: number; token: string };
  return { child, port: hello.port, token: hello.token };
}

export async function startHarness(opts: HarnessOptions = {}): Promise<Harness> {
  const { child, port, token } = await startBridge(opts.env ?? {}, { uid: opts.uid, gid: opts.gid });
  const baseUrl = `http://127.0.0.1:${port}`;
  const profile = mkdtempSync(join(tmpdir(), "kd-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: opts.viewport ?? { width: 1280, height: 800 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors: string[] = [];
  page.on("pageerror", (err) => {
    console.error("[page error]", err.message);
    consoleErrors.push(err.message);
  });
  // Errors the page logs, content-security-policy refusals among them.
  page.on("console", (msg) => {
    if (msg.type() === "error") consoleErrors.push(msg.text());
  });
  await page.goto(`${baseUrl}/#token=${token}`);

  const headers = { "X-Kelvadrome-Token": token, "Content-Type": "application/json" };
  const h: Harness = {
    baseUrl,
    token,
    page,
    context,
    consoleErrors,
    async call(cmd, args = {}) {
      const res = await fetch(`${baseUrl}/invoke`, { method: "POST", headers, body: JSON.stringify({ cmd, args }) });
      return (await res.json()) as { ok?: unknown; err?: string };
    },
    async queueFolderAnswers(answers) {
      const res = await fetch(`${baseUrl}/test/folder-picker`, {
        method: "POST",
        headers,
        body: JSON.stringify({ answers }),
      });
      if (!res.ok) throw new Error(`folder-picker queue refused: ${res.status}`);
    },
    async openedUrls() {
      const res = await fetch(`${baseUrl}/test/opened-urls`, { headers });
      return ((await res.json()) as { ok: string[] }).ok;
    },
    async openedPaths() {
      const res = await fetch(`${baseUrl}/test/opened-paths`, { headers });
      return ((await res.json()) as { ok: string[] }).ok;
    },
    async screenshot(name) {
      mkdirSync(OUT_DIR, { recursive: true });
      const file = join(OUT_DIR, `${name}.png`);
      // Transitions run to their end first: a theme set on the document
      // root animates every control's colours, which headless chromium may
      // otherwise leave half-way in the picture.
      await page.screenshot({ path: file, animations: "disabled" });
      return file;
    },
    async close() {
      await context.close().catch(() => undefined);
      child.stdin?.end(); // the bridge exits when its input closes
      await new Promise<void>((done) => {
        if (child.exitCode !== null) return done();
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          done();
        }, 10_000);
        child.once("exit", () => {
          clearTimeout(timer);
          done();
        });
      });
      rmSync(profile, { recursive: true, force: true });
    },
  };
  return h;
}
