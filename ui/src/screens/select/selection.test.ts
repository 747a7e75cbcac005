import { describe, expect, it } from "vitest";

import type { DiskInfo, VolumeInfo } from "../../bridge";
import {
  carveOnlyChoice,
  chooseDisk,
  chooseVolume,
  deepAllowed,
  derive,
  reducedDisk,
  sourceNoticeKey,
  sourceVolumes,
  usedBytes,
  usedPercent,
} from "./selection";

const vol = (path: string, filesystem: string, extra: Partial<VolumeInfo> = {}): VolumeInfo => ({
  volume_path: path,
  drive_letter: null,
  label: "",
  filesystem,
  size_bytes: 1000,
  free_bytes: 400,
  is_in_use: false,
  trim_enabled: null,
  disk_index: 0,
  serial_number: null,
  cluster_size: 4096,
  ...extra,
});

const disk = (path: string, volumes: VolumeInfo[], extra: Partial<DiskInfo> = {}): DiskInfo => ({
  device_path: path,
  index: 0,
  model: "Disk",
  size_bytes: 2000,
  media_type: "Ssd",
  is_system_disk: false,
  volumes,
  serial: null,
  firmware: null,
  bus: "Sata",
  logical_sector_size: 512,
  physical_sector_size: 4096,
  ...extra,
});

const oneSupported = disk("/dev/a", [vol("/dev/a1", "Ntfs"), vol("/dev/a2", "Ext4")]);
const twoSupported = disk("/dev/b", [vol("/dev/b1", "Fat32"), vol("/dev/b2", "ExFat")]);
const noneSupported = disk("/dev/c", [vol("/dev/c1", "Apfs")]);
const disks = [oneSupported, twoSupported, noneSupported];

describe("source selection", () => {
  it.each([
    ["one supported volume: chosen at once, ready", oneSupported, "/dev/a1", true, true],
    ["two supported volumes: none chosen, not ready", twoSupported, null, false, false],
    ["no supported volume: choosable, no deep scan, not ready", noneSupported, null, false, false],
  ])("choosing a disk with %s", (_c, d, volume, ready, deep) => {
    const c = chooseDisk(d);
    expect(c.chosenVolume).toBe(volume);
    expect(derive(disks, c).ready).toBe(ready);
    expect(deepAllowed(d, c)).toBe(deep);
  });

  it("a tile choice makes the disk ready, clears a ticked deep box and hands on the volume alone", () => {
    const c = { ...chooseVolume(twoSupported, twoSupported.volumes[1]), deep: true };
    expect(deepAllowed(twoSupported, c)).toBe(true);
    expect(deepAllowed(oneSupported, c)).toBe(false); // another card
    const next = chooseVolume(twoSupported, twoSupported.volumes[0]);
    expect(next.deep).toBe(false);
    const { disk: d, target, ready } = derive(disks, next);
    expect(ready).toBe(true);
    expect(reducedDisk(d!, target!).volumes.map((v) => v.volume_path)).toEqual(["/dev/b1"]);
  });

  it("a volume no scanner reads, and the whole disk, are sources for a deep scan only", () => {
    // The Apfs tile and the whole-disk tile are offered beside the volumes.
    expect(sourceVolumes(noneSupported).map((v) => [v.volume_path, v.whole_disk === true])).toEqual([
      ["/dev/c1", false],
      ["/dev/c", true],
    ]);
    const unread = chooseVolume(noneSupported, noneSupported.volumes[0]);
    expect(derive(disks, unread).ready).toBe(true);
    expect(deepAllowed(noneSupported, unread)).toBe(true);
    expect(carveOnlyChoice(noneSupported, unread)).toBe(true);

    const wholeTile = sourceVolumes(oneSupported).find((v) => v.whole_disk)!;
    expect(wholeTile).toMatchObject({ volume_path: "/dev/a", size_bytes: 2000, filesystem: "Unknown" });
    const whole = chooseVolume(oneSupported, wholeTile);
    const { target, ready } = derive(disks, whole);
    expect(ready).toBe(true);
    expect(target?.whole_disk).toBe(true);
    expect(carveOnlyChoice(oneSupported, whole)).toBe(true);
    // The recognised volume of the same card needs no carving.
    expect(carveOnlyChoice(oneSupported, chooseDisk(oneSupported))).toBe(false);
    // A file system written on the whole disk is the whole-disk source itself.
    const superfloppy = disk("/dev/d", [vol("/dev/d", "Fat32")]);
    expect(sourceVolumes(superfloppy).map((v) => v.volume_path)).toEqual(["/dev/d"]);
  });

  it.each([
    [false, null, "scanReadOnlyNote", false],
    [false, true, "sourceNoticeTrim", true],
    [true, null, "sourceNoticeSystem", true],
    [true, false, "sourceNoticeSystem", true],
    [true, true, "sourceNoticeSystemTrim", true],
  ] as const)("notice for system disk %s, TRIM %s", (system, trim, key, warn) => {
    const v = vol("/dev/x1", "Ntfs", { trim_enabled: trim });
    expect(sourceNoticeKey(disk("/dev/x", [v], { is_system_disk: system }), v)).toEqual({ key, warn });
  });

  it.each([
    [1000, 400, 2000, 600, 30],
    [1000, 1500, 1000, 0, 0], // more free than size: nothing used
    [0, 0, 0, 0, 0], // size 0
    [1000, 0, 500, 1000, 100], // capped at 100
  ])("usage of size %d free %d over %d", (size, free, over, used, pct) => {
    expect(usedBytes({ size_bytes: size, free_bytes: free })).toBe(used);
    expect(usedPercent(used, over)).toBe(pct);
  });
});
