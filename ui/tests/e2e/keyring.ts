// A real desktop keyring for browser flows: a private D-Bus session bus and
// gnome-keyring-daemon (secrets, unlocked) under a temporary home.  Give its
// env to the test bridge so the key store talks to it.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { missingTool } from "./tools";

export interface Keyring {
  env: Record<string, string>; // HOME, XDG_* and DBUS_SESSION_BUS_ADDRESS
  home: string;
  stop(): Promise<void>;
}

export function haveKeyringTools(): boolean {
  return missingTool(["dbus-daemon", "gnome-keyring-daemon", "dbus-send"]) === null;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  for (let i = 0; i < 50 && child.exitCode === null && child.signalCode === null; i++) await sleep(20);
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
}

export async function startKeyring(): Promise<Keyring> {
  const home = mkdtempSync(join(tmpdir(), "kd-keyring-"));
  const run = join(home, "run");
  for (const d of [join(home, ".config"), join(home, ".local", "share"), run]) mkdirSync(d, { recursive: true });
  chmodSync(run, 0o700);
  const socket = join(run, "bus");
  const env: Record<string, string> = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_RUNTIME_DIR: run,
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

    const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: childEnv,
      stdio: ["pipe", "ignore", "ignore"],
    });
    children.push(keyring);
    keyring.stdin!.end("kd-test-keyring");

    for (let i = 0; i < 250; i++) {
      const probe = spawnSync(
        "dbus-send",
        [
          "--session",
          "--print-reply",
          "--dest=org.freedesktop.DBus",
          "/org/freedesktop/DBus",
          "org.freedesktop.DBus.NameHasOwner",
          "string:org.freedesktop.secrets",
        ],
        { env: childEnv, encoding: "utf8", timeout: 5_000 },
      );
      if (probe.stdout?.includes("boolean true")) return { env, home, stop };
      await sleep(20);
    }
    throw new Error("the keyring did not come up on the private bus");
  } catch (err) {
    await stop();
    throw err;
  }
}
