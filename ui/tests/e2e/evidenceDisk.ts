// A small FAT16 volume for the forensic and analysis flows: a few files, two
// of them deleted, the whole image attached read-only as a loop device.
// detach() always runs (also when making the image fails half-way).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { missingTool, runTool } from "./tools";

export const EVIDENCE_LABEL = "KDEVIDENCE";
export const DELETED = ["LEDGER.CSV", "PLAN.TXT", "MINUTES.DOC", "CONTACTS.TXT"];
const TOOLS = ["losetup", "mkfs.fat", "mcopy", "mdel", "truncate", "openssl"];

// Why the flows cannot run here, or null when they can.
export function evidenceDiskUnavailable(): string | null {
  if (process.getuid?.() !== 0) return "needs root (loop devices)";
  const missing = missingTool(TOOLS);
  if (missing) return `needs ${missing}`;
  return null;
}

const run = runTool;

export interface EvidenceDisk {
  device: string; // /dev/loopN
  sizeBytes: number;
  // SHA-256 of the device's bytes, as an outside tool computes it.
  sha256(): string;
  detach(): void;
}

export function makeEvidenceDisk(): EvidenceDisk {
  const dir = mkdtempSync(join(tmpdir(), "kd-evidence-"));
  const img = join(dir, "evidence.img");
  const sizeBytes = 8 * 1024 * 1024 + 4096; // not a whole number of MiB: the tail must be imaged too
  let device = "";
  const detach = () => {
    if (device) spawnSync("losetup", ["-d", device], { timeout: 30_000 });
    device = "";
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    run("truncate", ["-s", String(sizeBytes), img]);
    run("mkfs.fat", ["-F", "16", "-s", "1", "-n", EVIDENCE_LABEL, img, "8192"]);
    const mt = { ...process.env, MTOOLS_SKIP_CHECK: "1" };
    const files: [string, string][] = [
      ["INVOICE.TXT", "Invoice 2024-113 for services rendered.\n".repeat(60)],
      ["NOTES.TXT", "Meeting moved to Thursday.\n".repeat(40)],
      ["LEDGER.CSV", "date,amount\n2024-01-02,100\n".repeat(80)],
      ["PLAN.TXT", "Ship the crates on the 14th.\n".repeat(50)],
      ["MINUTES.DOC", "Minutes of the board meeting.\n".repeat(120)],
      ["CONTACTS.TXT", "Call the courier before noon.\n".repeat(30)],
    ];
    for (const [name, text] of files) {
      const src = join(dir, name);
      writeFileSync(src, text);
      run("mcopy", ["-i", img, src, `::/${name}`], mt);
    }
    // Deleted files are what a scan lists.
    for (const name of DELETED) run("mdel", ["-i", img, `::/${name}`], mt);
    device = run("losetup", ["-f", "--show", "-r", img]).toString().trim();
    if (!device.startsWith("/dev/loop")) throw new Error(`losetup answered ${device}`);
    return {
      device,
      sizeBytes,
      sha256: () => run("openssl", ["dgst", "-sha256", "-r", device]).toString().slice(0, 64),
      detach,
    };
  } catch (err) {
    detach();
    throw err;
  }
}

// An exFAT volume on a read-only loop device, mounted read-only through FUSE:
// a folder under its mount point lies on the source medium.
export interface MountedSource {
  device: string;
  mountPoint: string;
  detach(): void;
}

export function mountedSourceUnavailable(): string | null {
  if (process.getuid?.() !== 0) return "needs root (loop devices, FUSE)";
  const missing = missingTool(["losetup", "mkfs.exfat", "mount.exfat-fuse", "umount", "truncate"]);
  if (missing) return `needs ${missing}`;
  return null;
}

export function makeMountedSource(): MountedSource {
  const dir = mkdtempSync(join(tmpdir(), "kd-mounted-"));
  const img = join(dir, "source.img");
  const mountPoint = join(dir, "mnt");
  let device = "";
  let mounted = false;
  const detach = () => {
    if (mounted && spawnSync("umount", [mountPoint], { timeout: 30_000 }).status !== 0) {
      spawnSync("umount", ["-l", mountPoint], { timeout: 30_000 });
    }
    mounted = false;
    if (device) spawnSync("losetup", ["-d", device], { timeout: 30_000 });
    device = "";
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    run("truncate", ["-s", "8M", img]);
    run("mkfs.exfat", ["-L", "KDMOUNTED", img]);
    device = run("losetup", ["-f", "--show", "-r", img]).toString().trim();
    if (!device.startsWith("/dev/loop")) throw new Error(`losetup answered ${device}`);
    execFileSync("mkdir", ["-p", mountPoint], { timeout: 10_000 });
    run("mount.exfat-fuse", ["-o", "ro", device, mountPoint]);
    mounted = true;
    return { device, mountPoint, detach };
  } catch (err) {
    detach();
    throw err;
  }
}
