// A camera card whose folder of photos was deleted (fixtures/make_camera_card.sh),
// attached read-only as a loop device with its one partition as a node of
// its own.  close() detaches it, also when a flow fails (call it from afterAll).
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export interface CameraCard {
  dev: string; // /dev/loopN
  volume: string; // its FAT32 partition's node
  close(): void;
}

const run = (cmd: string, args: string[], timeout = 60_000) =>
  execFileSync(cmd, args, { encoding: "utf8", timeout, stdio: ["ignore", "pipe", "pipe"] }).trim();

export interface CameraCardOptions {
  keepDir?: string; // the photos are copied there as written
  wipeBootSector?: boolean; // the partition's first sector is zeroed
  mib?: number; // the card's size (64 MiB when not given)
}

export function attachCameraCard(photos: number, opts: CameraCardOptions = {}): CameraCard {
  const dir = mkdtempSync(join(tmpdir(), "kd-card-"));
  const image = join(dir, "card.img");
  let dev = "";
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
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    execFileSync(resolve(__dirname, "fixtures/make_camera_card.sh"), [image, String(photos)], {
      encoding: "utf8",
      timeout: 180_000,
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, KEEP_DIR: opts.keepDir ?? "", WIPE_BOOT: opts.wipeBootSector ? "1" : "0", CARD_MIB: String(opts.mib ?? 64) },
    });
    dev = run("losetup", ["-f", "--show", "-r", image]);
    run("partx", ["-a", dev]);
  } catch (err) {
    close();
    throw err;
  }
  return { dev, volume: `${dev}p1`, close };
}
