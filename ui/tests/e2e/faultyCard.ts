// A camera card (fixtures/make_camera_card.sh) with unreadable sectors: the
// engine tests' FUSE fault file (engine/src/testing/faulty_fuse.py) serves
// its image and fails every read that touches one of the given byte ranges
// with EIO; a read-only loop device over it, with its partition added, is
// a disk with bad sectors.  close() detaches and unmounts it, also when a
// flow fails (call it from afterAll).
import { execFileSync, spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export interface FaultyCard {
  dev: string; // /dev/loopN
  volume: string; // its FAT32 partition's node
  close(): void;
}

export interface BadRange {
  offset: number; // bytes from the disk's start
  length: number;
}

const FAULTY_FUSE = resolve(__dirname, "../../../engine/src/testing/faulty_fuse.py");
// Debian's interpreter, where python3-fusepy lives.
const PYTHON = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

const run = (cmd: string, args: string[], timeout = 60_000) =>
  execFileSync(cmd, args, { encoding: "utf8", timeout, stdio: ["ignore", "pipe", "pipe"] }).trim();

// Why a faulty card cannot be made here (no FUSE, no python3-fusepy), or "".
export function faultyCardMissing(): string {
  if (!existsSync("/dev/fuse")) return "no /dev/fuse";
  if (spawnSync(PYTHON, ["-c", "import fusepy"], { timeout: 30_000 }).status !== 0) return "needs python3-fusepy";
  return "";
}

export async function attachFaultyCard(photos: number, bad: readonly BadRange[]): Promise<FaultyCard> {
  const dir = mkdtempSync(join(tmpdir(), "kd-faulty-card-"));
  const image = join(dir, "card.img");
  const mount = join(dir, "fuse");
  const file = join(mount, "disk.img");
  let dev = "";
  let server: ChildProcess | null = null;
  const close = () => {
    if (dev) {
      try {
        run("partx", ["-d", dev], 20_000);
      } catch {
        // no partition was added
      }
      try {
        run("losetup", ["-d", dev], 20_000);
      } catch (err) {
        console.error(`could not detach ${dev}: ${String(err)}`);
      }
      dev = "";
    }
    if (server) {
      try {
        run("umount", [mount], 20_000);
      } catch {
        server.kill();
      }
      server = null;
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    run(resolve(__dirname, "fixtures/make_camera_card.sh"), [image, String(photos)], 180_000);
    mkdirSync(mount);
    const log = openSync(join(dir, "fuse.log"), "w");
    server = spawn(PYTHON, [FAULTY_FUSE, image, mount, ...bad.map((r) => `${r.offset}:${r.length}`)], {
      stdio: ["ignore", log, log],
    });
    const until = Date.now() + 30_000;
    while (!existsSync(file)) {
      if (Date.now() > until || server.exitCode !== null) throw new Error(`the FUSE fault file did not come up (${join(dir, "fuse.log")})`);
      await new Promise((r) => setTimeout(r, 100));
    }
    dev = run("losetup", ["-f", "--show", "-r", file]);
    run("partx", ["-a", dev]);
  } catch (err) {
    close();
    throw err;
  }
  return { dev, volume: `${dev}p1`, close };
}
