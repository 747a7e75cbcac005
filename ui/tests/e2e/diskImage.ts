// A small MBR disk image for the lost-volumes flows: an NTFS primary, a FAT32
// primary whose table entry is then wiped (its boot sector stays, with one
// deleted file and a few existing ones in it), and an extended partition
// with a logical FAT16.  The
// image is attached read-only as a loop device; detach() always runs.
import { execFileSync, spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { missingTool, runTool } from "./tools";

export const FAT32_START_SECTOR = 22528; // offset 0xB00000
export const TOOLS = ["losetup", "sfdisk", "mkfs.fat", "mkntfs", "mcopy", "mdel", "truncate", "dd"];

export function canMakeDiskImages(): string | null {
  if (process.getuid?.() !== 0) return "needs root (loop devices)";
  const missing = missingTool(TOOLS);
  if (missing) return `needs ${missing}`;
  return null;
}

const run = runTool;

// Makes a disk image in a folder of its own with `build` (given the folder
// and the image's path), attaches it read-only and gives it with what
// build returns; detach() removes both, also when the making fails.
function attachMadeDisk<T extends object>(prefix: string, build: (dir: string, img: string) => T): LoopDisk & T {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  const img = join(dir, "disk.img");
  let device = "";
  const detach = () => {
    if (device) spawnSync("losetup", ["-d", device], { timeout: 30_000 });
    device = "";
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const extra = build(dir, img);
    device = run("losetup", ["-f", "--show", "-r", img]).toString().trim();
    return { ...extra, device, detach };
  } catch (err) {
    detach();
    throw err;
  }
}

// An image of `size` with an MBR of these sfdisk lines.
function partitioned(img: string, size: string, lines: string[]): void {
  run("truncate", ["-s", size, img]);
  execFileSync("sfdisk", ["--no-reread", "--no-tell-kernel", img], {
    input: ["label: dos", ...lines, ""].join("\n"),
    timeout: 60_000,
    stdio: ["pipe", "pipe", "pipe"],
  });
}

export interface LoopDisk {
  device: string; // /dev/loopN
  detach(): void;
  // The existing files of the wiped FAT32 volume: name (in its root) and content digest.
  fat32Files?: { name: string; sha256: string }[];
}

export function makeLostVolumeDisk(): LoopDisk {
  return attachMadeDisk("kd-lostdisk-", (dir, img) => {
    partitioned(img, "64M", ["start=2048,size=20480,type=7", `start=${FAT32_START_SECTOR},size=73728,type=c`,
      "start=96256,size=34816,type=f", "start=98304,size=32768,type=6"]);
    const part = join(dir, "ntfs.part");
    run("truncate", ["-s", "10M", part]);
    run("mkntfs", ["-q", "-F", "-Q", part]);
    run("dd", [`if=${part}`, `of=${img}`, "bs=512", "seek=2048", "conv=notrunc", "status=none"]);
    // FAT32 needs at least 65525 clusters: one sector each.
    run("mkfs.fat", ["-F", "32", "-s", "1", "-n", "LOSTPHOTOS", "--offset", String(FAT32_START_SECTOR), img, "36864"]);
    run("mkfs.fat", ["-F", "16", "-s", "1", "--offset", "98304", img, "16384"]);

    // One file written and deleted on the FAT32 volume, so its scan finds something,
    const mt = { ...process.env, MTOOLS_SKIP_CHECK: "1" };
    const fat = `${img}@@${FAT32_START_SECTOR * 512}`;
    const photo = join(dir, "holiday.txt");
    writeFileSync(photo, "A day at the sea.\n".repeat(400));
    run("mcopy", ["-i", fat, photo, "::/HOLIDAY.TXT"], mt);
    // And files it still holds (written first: mtools reuses a deleted
    // entry's slots): all of them are lost with the table entry.
    const fat32Files: { name: string; sha256: string }[] = [];
    for (let i = 1; i <= 4; i++) {
      const name = `beach photo ${i}.jpg`;
      const data = randomBytes(20_000 + i * 3_001);
      writeFileSync(join(dir, name), data);
      run("mcopy", ["-i", fat, join(dir, name), `::/${name}`], mt);
      fat32Files.push({ name, sha256: createHash("sha256").update(data).digest("hex") });
    }
    run("mdel", ["-i", fat, "::/HOLIDAY.TXT"], mt);

    // Wipe the FAT32 volume's table entry; its boot sector stays in place.
    run("sfdisk", ["--no-reread", "--no-tell-kernel", "--delete", img, "2"]);
    return { fat32Files };
  });
}

// A disk whose partitions no scan reads and whose volume claims more than
// its partition: an ext4 volume, then an exFAT volume made for 16 MiB of
// which only the first 8 MiB were copied into its 8 MiB partition.
export const MIXED_EXT4_SECTOR = 2048;
export const MIXED_EXFAT_SECTOR = 18432;
export const MIXED_TOOLS = ["losetup", "sfdisk", "mkfs.ext4", "mkfs.exfat", "truncate", "dd"];

export function makeMixedDisk(): LoopDisk {
  return attachMadeDisk("kd-mixeddisk-", (dir, img) => {
    partitioned(img, "32M", [`start=${MIXED_EXT4_SECTOR},size=16384,type=83`, `start=${MIXED_EXFAT_SECTOR},size=16384,type=7`]);
    run("mkfs.ext4", ["-q", "-F", "-E", `offset=${MIXED_EXT4_SECTOR * 512}`, img, "8M"]);
    const part = join(dir, "exfat.part");
    run("truncate", ["-s", "16M", part]);
    run("mkfs.exfat", [part]);
    run("dd", [`if=${part}`, `of=${img}`, "bs=512", `seek=${MIXED_EXFAT_SECTOR}`, "count=16384", "conv=notrunc", "status=none"]);
    return {};
  });
}
