import { describe, expect, it } from "vitest";

import type { PartitionInfo } from "../../bridge";
import { INITIAL_WIZARD, lostVolumeDisk, startLostScan } from "../../frame/wizard";
import { candidateFromPartition, canScan, claimsMoreThan, hexOffset, kindLabel, progressPayload, searchFigures } from "./lostVolume";

describe("lost volume records", () => {
  it.each([
    ["Fat12", "Fat16"],
    ["Fat16", "Fat16"],
    ["Fat32", "Fat32"],
    ["ExFat", "ExFat"],
    ["Ntfs", "Ntfs"],
    ["Refs", "Ntfs"],
  ])("a %s candidate scans as a %s volume", (kind, fs) => {
    const disk = lostVolumeDisk("/dev/loop3", { offset: 4096, kind, bytesPerSector: 512, sizeBytes: 8 << 20 });
    expect(disk.volumes).toHaveLength(1);
    expect(disk.volumes[0].filesystem).toBe(fs);
  });

  it("builds the synthetic disk named by the device path, and the reference", () => {
    const c = { offset: 11534336, kind: "Fat32", bytesPerSector: 512, sizeBytes: 10485760 };
    const disk = lostVolumeDisk("/dev/loop3", c);
    expect(disk).toMatchObject({
      device_path: "/dev/loop3",
      index: -1,
      model: "",
      size_bytes: 10485760,
      media_type: "Unknown",
      is_system_disk: false,
      bus: "Unknown",
    });
    expect(disk.volumes[0]).toMatchObject({
      volume_path: "/dev/loop3",
      drive_letter: null,
      size_bytes: 10485760,
      free_bytes: 0,
      is_in_use: false,
    });
    expect(startLostScan(INITIAL_WIZARD, c, "/dev/loop3").deepScan).toBe(false);
    expect(startLostScan(INITIAL_WIZARD, c, "/dev/loop3", true).deepScan).toBe(true);
    expect(startLostScan(INITIAL_WIZARD, c, "/dev/loop3").lostVolume).toEqual({
      devicePath: "/dev/loop3",
      offset: 11534336,
      size: 10485760,
    });
  });

  it("scans a partition row as an NTFS volume of 512-byte sectors, whatever its file system", () => {
    const row: PartitionInfo = {
      index: 2,
      scheme: "Mbr",
      offset: 11534336,
      length: 10485760,
      typeCode: "0x0C",
      typeName: "FAT32 (LBA)",
      name: "",
      logical: false,
      filesystem: "Fat32",
    };
    const c = candidateFromPartition(row);
    expect(c).toEqual({ offset: 11534336, kind: "Ntfs", bytesPerSector: 512, sizeBytes: 10485760 });
    expect(lostVolumeDisk("/dev/sdb", c).volumes[0].filesystem).toBe("Ntfs");
  });

  it.each([
    [1048576, "0x100000"],
    [0, "0x0"],
    [0xabcdef, "0xABCDEF"],
    [2 ** 40 + 512, "0x10000000200"],
  ])("offset %d reads %s", (n, text) => {
    expect(hexOffset(n)).toBe(text);
  });
});

describe("the search's figures and labels", () => {
  it.each([
    ["Fat32", "FAT32"],
    ["Fat12", "FAT12"],
    ["Fat16", "FAT16"],
    ["Ntfs", "NTFS"],
    ["ExFat", "exFAT"],
    ["Refs", "Refs"],
    [null, "—"],
  ])("%s reads %s", (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });

  it("gives share, rate and time left from the first and latest events", () => {
    const mib = 1 << 20;
    const f = searchFigures({ atMs: 1000, done: 0, total: 100 * mib }, { atMs: 3000, done: 20 * mib, total: 100 * mib });
    expect(f).toEqual({ done: 20 * mib, total: 100 * mib, percent: 20, bytesPerSec: 10 * mib, secondsLeft: 8 });
    // No rate yet at the first event; done never above total; a zero total is 0 %.
    expect(searchFigures({ atMs: 0, done: 0, total: 10 }, { atMs: 0, done: 0, total: 10 }).bytesPerSec).toBeNull();
    expect(searchFigures({ atMs: 0, done: 0, total: 10 }, { atMs: 5000, done: 50, total: 10 })).toMatchObject({ done: 10, percent: 100, secondsLeft: 0 });
    expect(searchFigures({ atMs: 0, done: 0, total: 0 }, { atMs: 5000, done: 0, total: 0 }).percent).toBe(0);
  });

  it.each([
    [{ done: 5, total: 10 }, { done: 5, total: 10 }],
    [{ done: "5", total: 10 }, null],
    [{ done: -1, total: 10 }, null],
    [{ done: Number.NaN, total: 10 }, null],
    [null, null],
    [7, null],
  ])("reads the payload %j as %j", (payload, want) => {
    expect(progressPayload(payload)).toEqual(want);
  });
});

describe("where a scan can run", () => {
  it.each([
    ["Ntfs", true],
    ["ExFat", true],
    ["Fat12", true],
    ["Fat16", true],
    ["Fat32", true],
    [null, false], // ext4, btrfs, an empty partition: no boot sector of ours
    [undefined, false],
    ["Ext4", false],
    ["Refs", false],
  ] as const)("%s: quick scan %s; a deep scan carves any space", (fs, can) => {
    expect(canScan(fs, false)).toBe(can);
    expect(canScan(fs, true)).toBe(true);
  });

  it.each([
    [99 << 20, 40 << 20, 99 << 20],
    [40 << 20, 40 << 20, null],
    [10485248, 10485760, null], // NTFS leaves its last sector for the backup
    [null, 40 << 20, null],
    [Number.NaN, 40 << 20, null],
  ])("a boot sector claiming %s in %s bytes is said as %s", (claimed, room, said) => {
    expect(claimsMoreThan(claimed, room)).toBe(said);
  });
});
