import { describe, expect, it } from "vitest";

import { ShellError, type DiskInfo, type ErrorCode, type LogVerdict, type RehashOutcome, type VolumeInfo } from "../../bridge";
import { TEXTS, type TextKey } from "../../texts";
import { auditLogForCase, auditLogForImage, folderOf, joinPath, manifestForImage } from "./casePaths";
import {
  acquireErrorText,
  acquireRequest,
  canStart,
  caseFolderName,
  EMPTY_CASE,
  isAcquisitionStop,
  limitIsSlowing,
  logIsIntact,
  offeredVolumes,
  passTextKey,
  recentRate,
  progressFigures,
  rehashFinding,
} from "./forensicModel";

const t = (key: TextKey) => TEXTS.en[key];

describe("case paths", () => {
  it.each([
    // POSIX: only "/" separates; a backslash belongs to the name.
    ["/tmp/cases/C-1/C-1.img", "/tmp/cases/C-1/audit.log"],
    ["/img.raw", "/audit.log"],
    ["/tmp/odd\\name/C.img", "/tmp/odd\\name/audit.log"],
    // Windows: either separator; new names joined with a backslash.
    ["D:\\cases\\C-1\\C-1.img", "D:\\cases\\C-1\\audit.log"],
    ["D:/cases/C-1/C-1.img", "D:/cases/C-1\\audit.log"],
  ])("the log beside image %s is %s", (image, log) => {
    expect(auditLogForImage(image)).toBe(log);
  });

  it.each([
    ["/tmp/cases/C-1", "/tmp/cases/C-1/audit.log"],
    ["/tmp/cases/C-1///", "/tmp/cases/C-1/audit.log"],
    ["/", "/audit.log"],
    ["E:\\case\\", "E:\\case\\audit.log"],
    ["E:\\case/\\", "E:\\case\\audit.log"],
  ])("the log of case folder %s is %s", (dir, log) => {
    expect(auditLogForCase(dir)).toBe(log);
  });

  it("keeps the image path of the manifest and the folder of a bare name", () => {
    expect(manifestForImage("/c/x.img")).toBe("/c/x.img.manifest.json");
    expect(folderOf("x.img")).toBe("");
    expect(joinPath("", "audit.log")).toBe("audit.log");
  });
});

describe("the acquisition form", () => {
  const full = { caseNumber: " C-7 ", examiner: "Ann", legalAuthority: "Warrant 12", notes: "" };
  it.each([
    ["everything filled in", { fields: full }, true],
    ["a case number of blanks", { fields: { ...full, caseNumber: "   " } }, false],
    ["no examiner", { fields: { ...full, examiner: "\t" } }, false],
    ["no authority", { fields: { ...full, legalAuthority: "" } }, false],
    ["the box not ticked", { fields: full, consent: false }, false],
    ["no folder", { fields: full, destDir: null }, false],
    ["already running", { fields: full, running: true }, false],
  ])("Start with %s: %s", (_name, patch, enabled) => {
    expect(canStart({ running: false, consent: true, destDir: "/tmp/out", ...patch })).toBe(enabled);
  });

  it("sends the trimmed case, empty notes and no lost volume", () => {
    expect(acquireRequest("/dev/loop3", "/tmp/out", { ...full, notes: "  " })).toEqual({
      volumePath: "/dev/loop3",
      lostVolume: null,
      destDir: "/tmp/out",
      case: { caseNumber: "C-7", examiner: "Ann", legalAuthority: "Warrant 12", notes: "" },
    });
    expect(acquireRequest("v", "d", EMPTY_CASE).case).toEqual(EMPTY_CASE);
  });

  // The page decides on the code; the back end's text is shown only when
  // the code has no text of the page's own.
  it.each<[ErrorCode, string, string]>([
    ["case_number_required", "case_number_required", "Enter the case number."],
    ["examiner_required", "manca l'esaminatore", "Enter the examiner."],
    ["legal_authority_required", "legal_authority_required", "Enter the legal authority for the examination."],
    ["destination_on_source_medium", "destinazione sul disco sorgente", "Choose a destination on a different disk from the source."],
    ["source_length_unknown", "the source has no length", "The size of the source is unknown, so it cannot be acquired."],
    ["failed", "case_number_required", "case_number_required"],
    ["out_of_space", "I/O error: No space left on device (os error 28)", "I/O error: No space left on device (os error 28)"],
    ["toString" as ErrorCode, "toString", "toString"],
  ])("the refusal coded %s with the text %s reads %s", (code, text, shown) => {
    expect(acquireErrorText(new ShellError(text, code), t)).toBe(shown);
  });

  it.each<[unknown, boolean]>([
    [new ShellError("acquisizione annullata", "cancelled"), true],
    [new ShellError("acquisition cancelled", "failed"), false],
    ["acquisition cancelled", false],
  ])("a stop on request is known by its code: %s", (err, stop) => {
    expect(isAcquisitionStop(err)).toBe(stop);
  });
});

describe("the log check", () => {
  it.each<[string, LogVerdict, boolean]>([
    ["a chain with entries", { status: "valid", entries: 3, last_hash: "ab".repeat(32) }, true],
    ["a folder without audit.log (an empty log)", { status: "valid", entries: 0, last_hash: "0".repeat(64) }, false],
    ["a broken chain", { status: "broken", seq: 2, reason: "hash mismatch" }, false],
    ["an unknown status", { status: "weird", entries: 4 }, false],
  ])("%s is intact: %s", (_name, verdict, intact) => {
    expect(logIsIntact(verdict)).toBe(intact);
  });
});

describe("volumes and progress", () => {
  const vol = (volume_path: string, filesystem: string): VolumeInfo => ({
    volume_path,
    filesystem,
    drive_letter: null,
    label: "",
    size_bytes: 100,
    free_bytes: 0,
    is_in_use: false,
    trim_enabled: null,
    disk_index: 0,
    serial_number: null,
    cluster_size: null,
  });
  const disk = (device_path: string, model: string, volumes: VolumeInfo[]): DiskInfo => ({
    device_path,
    index: 0,
    model,
    size_bytes: 1000,
    media_type: "Ssd",
    is_system_disk: false,
    volumes,
    serial: null,
    firmware: null,
    bus: "Sata",
    logical_sector_size: 512,
    physical_sector_size: 512,
  });
  it("offers the supported volumes of every disk in order, each disk's whole disk after them", () => {
    const disks = [
      disk("/dev/sda", "A", [vol("/dev/sda1", "Ntfs"), vol("/dev/sda2", "Ext4"), vol("/dev/sda3", "ExFat")]),
      disk("/dev/loop9", "B", [vol("/dev/loop0", "Fat16"), vol("/dev/loop1", "Unknown"), vol("/dev/loop2", "Fat32")]),
      // A file system on the whole disk is the whole disk already.
      disk("/dev/sdc", "C", [vol("/dev/sdc", "Fat32")]),
    ];
    const offered = offeredVolumes(disks);
    expect(offered.map((o) => `${o.disk.model}:${o.volume.volume_path}`)).toEqual([
      "A:/dev/sda1",
      "A:/dev/sda3",
      "A:/dev/sda",
      "B:/dev/loop0",
      "B:/dev/loop2",
      "B:/dev/loop9",
      "C:/dev/sdc",
    ]);
    const whole = offered[2].volume;
    expect(whole.whole_disk).toBe(true);
    expect(whole.size_bytes).toBe(1000);
    expect(offered[6].volume.whole_disk).toBeUndefined();
  });

  it.each([
    ["nothing known yet", { done: 0, total: 0 }, 0, { percent: 0, rate: 0, secondsLeft: 0 }],
    ["no bytes done", { done: 0, total: 100 }, 2000, { percent: 0, rate: 0, secondsLeft: 0 }],
    ["no time passed", { done: 50, total: 100 }, 0, { percent: 50, rate: 0, secondsLeft: 0 }],
    ["a quarter in 2 s", { done: 25, total: 100 }, 2000, { percent: 25, rate: 12.5, secondsLeft: 6 }],
    ["more than the total", { done: 120, total: 100 }, 1000, { percent: 100, rate: 120, secondsLeft: 0 }],
  ])("progress with %s", (_name, p, elapsedMs, figures) => {
    expect(progressFigures(p, 10_000, 10_000 + elapsedMs)).toEqual(figures);
  });
});

describe("stopping and the read-rate limit", () => {
  const mib = 1024 * 1024;
  it.each([
    [79 * mib, 80, true],
    [65 * mib, 80, true],
    [60 * mib, 80, false],
    [200 * mib, 2048, false], // no limit
    [0, 80, false],
    [90 * mib, 0, false],
  ])("%d B/s against a limit of %d MB/s slows: %s", (rate, limit, slowing) => {
    expect(limitIsSlowing(rate, limit)).toBe(slowing);
  });

  it("measures the rate over the last seconds, not since the start", () => {
    const samples = [
      { atMs: 0, done: 0 },
      { atMs: 4000, done: 1 * mib }, // a slow start
      { atMs: 5000, done: 2 * mib },
      { atMs: 6000, done: 3 * mib },
    ];
    expect(recentRate(samples)).toBe(mib);
    expect(recentRate(samples.slice(0, 2))).toBe(mib / 4);
    expect(recentRate(samples.slice(0, 1))).toBe(0);
  });

  it.each([
    ["2024-017", "2024-017"],
    ["A/B c", "A_B_c"],
    ["Città", "Citt_"],
    ["", "case"],
  ])("case %j has the folder %j", (number, folder) => {
    expect(caseFolderName(number)).toBe(folder);
  });
});

describe("the passes of an acquisition and a re-hash's finding", () => {
  it.each([
    ["copy", "forensicPassCopy"],
    ["retry", "forensicPassRetry"],
    ["trim", "forensicPassTrim"],
    ["scrape", "forensicPassScrape"],
    ["verify", "forensicPassVerify"],
    ["rehash", null],
    ["toString", null],
    [undefined, null],
  ])("pass %s is named by %s", (pass, key) => {
    expect(passTextKey({ done: 1, total: 2, pass })).toBe(key);
  });

  const outcome = (manifestMatch: boolean, logMatch: boolean | null): RehashOutcome => ({
    imagePath: "/c/K/K_1.img",
    length: 4,
    sha256: "a".repeat(64),
    manifestSha256: "b".repeat(64),
    manifestMatch,
    logSha256: logMatch === null ? null : "c".repeat(64),
    logMatch,
    entry: 9,
  });
  it.each([
    [true, true, "green", "forensicRehashMatch", undefined],
    [false, true, "red", "forensicRehashMismatch", "forensicRehashManifest"],
    [true, false, "red", "forensicRehashMismatch", "forensicRehashLog"],
    [false, false, "red", "forensicRehashMismatch", "forensicRehashBoth"],
    [true, null, "amber", "forensicRehashNoLog", undefined],
    [false, null, "red", "forensicRehashMismatch", "forensicRehashManifest"],
  ] as const)("manifest %s, log %s: %s", (m, l, tone, key, what) => {
    expect(rehashFinding(outcome(m, l))).toEqual(what ? { tone, key, what } : { tone, key });
  });
});
