import { describe, expect, it } from "vitest";

import type { DiskInfo, ScanEntry } from "../bridge";
import {
  INITIAL_WIZARD,
  lostVolumeDisk,
  navigate,
  openTool,
  scanEnded,
  scanFinished,
  startLostScan,
  startScan,
  stepReachable,
} from "./wizard";

const disk = { device_path: "/dev/sdb", volumes: [{ volume_path: "/dev/sdb1" }] } as unknown as DiskInfo;
const entry = { name: "a.jpg" } as ScanEntry;

describe("wizard", () => {
  it("starts a scan on the scan step, and takes the finished list to the review", () => {
    let s = startScan(INITIAL_WIZARD, disk, true);
    expect(s).toMatchObject({ step: "scan", reachedStep: "scan", scanKey: 1, scanning: true, deepScan: true });
    s = scanFinished(s, 1, [entry], 4096);
    expect(s).toMatchObject({ step: "review", reachedStep: "review", scanning: false, entries: [entry], unreadableBytes: 4096 });
    // The Scan step leads to the review once results exist.
    expect(navigate(s, "scan").step).toBe("review");
    expect(navigate(s, "scan", true).step).toBe("scan");
    // Going back keeps how far the user got.
    const back = navigate(s, "select");
    expect(back.step).toBe("select");
    expect(stepReachable(back, "review")).toBe(true);
  });

  it("keeps whether the scan was stopped until the next scan starts", () => {
    const stopped = scanFinished(startScan(INITIAL_WIZARD, disk, false), 1, [entry], 0, true);
    expect(stopped).toMatchObject({ step: "review", stopped: true, entries: [entry] });
    expect(startScan(stopped, disk, false).stopped).toBe(false);
    expect(scanFinished(startScan(stopped, disk, false), 2, [entry]).stopped).toBe(false);
  });

  it("never starts a second scan while one runs, nor offers the source selection", () => {
    const running = openTool(startScan(INITIAL_WIZARD, disk, false), "lost");
    expect(startScan(running, disk, true)).toBe(running);
    expect(startLostScan(running, { offset: 0, kind: "Ntfs", bytesPerSector: 512, sizeBytes: 1 }, "/dev/sdc")).toBe(
      running,
    );
    expect(navigate(running, "select")).toBe(running);
    // A tool hides the scan screen; clicking the Scan step shows it again.
    expect(navigate(running, "scan")).toMatchObject({ tool: null, step: "scan", scanning: true });
    // Once it ended, a new scan may start and resets the results.
    const ended = scanEnded(running, 1);
    const next = startScan({ ...ended, entries: [entry], selection: new Set(["k"]) }, disk, false);
    expect(next).toMatchObject({ scanKey: 2, scanning: true, entries: [], tool: null });
    expect(next.selection.size).toBe(0);
  });

  it("ignores the word of a scan screen that was replaced", () => {
    const first = scanEnded(startScan(INITIAL_WIZARD, disk, false), 1);
    const second = startScan(first, disk, false);
    expect(scanEnded(second, 1)).toBe(second);
    expect(scanFinished(second, 1, [entry])).toBe(second);
  });

  it("builds the record of a lost volume and its reference", () => {
    const s = startLostScan(INITIAL_WIZARD, { offset: 1048576, kind: "Fat12", bytesPerSector: 512, sizeBytes: 4096 }, "/dev/sdc");
    expect(s.lostVolume).toEqual({ devicePath: "/dev/sdc", offset: 1048576, size: 4096 });
    expect(s.deepScan).toBe(false);
    expect(s.disk!.volumes).toHaveLength(1);
    expect(s.disk!.volumes[0]).toMatchObject({ volume_path: "/dev/sdc", filesystem: "Fat16", drive_letter: null });
    expect.soft(lostVolumeDisk("/d", { offset: 0, kind: "Fat32", bytesPerSector: 512, sizeBytes: 1 }).volumes[0].filesystem).toBe("Fat32");
    expect.soft(lostVolumeDisk("/d", { offset: 0, kind: "ExFat", bytesPerSector: 512, sizeBytes: 1 }).volumes[0].filesystem).toBe("ExFat");
    expect.soft(lostVolumeDisk("/d", { offset: 0, kind: "Ntfs", bytesPerSector: 512, sizeBytes: 1 }).volumes[0].filesystem).toBe("Ntfs");
  });
});
