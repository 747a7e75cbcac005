import { describe, expect, it } from "vitest";

import { entryKey } from "../../frame/entries";
import type { ScanEntry } from "../../bridge";
import {
  allSelected,
  IDLE,
  NOTES_KEPT,
  onRecoveryEvent,
  outcomeText,
  outcomeTone,
  requestItem,
  saveSets,
  startedRun,
} from "./recovery";

let rec = 1;
function entry(path: string, over: Partial<ScanEntry> = {}): ScanEntry {
  const name = path.split("\\").pop() ?? "";
  return {
    record_number: rec++,
    name,
    path,
    size: 10,
    is_dir: false,
    deleted: true,
    created: null,
    modified: null,
    recoverability_score: 90,
    source: "NtfsMft",
    ...over,
  };
}

describe("what a save covers", () => {
  const dataDir = entry("C:\\Data\\", { is_dir: true, name: "Data" });
  const inData = entry("C:\\Data\\a.txt");
  const deepInData = entry("c:\\data\\Sub\\b.JPG");
  const sibling = entry("C:\\Database\\c.txt"); // shares the prefix but not the folder
  const dataItself = entry("C:\\Data", { name: "Data" }); // a file named like the folder
  const chosen = entry("\\Other\\d.txt");
  const emptyDir = entry("", { is_dir: true, name: "" });
  const all = [dataDir, inData, deepInData, sibling, dataItself, chosen, emptyDir];

  it.each<[string, ScanEntry[], ScanEntry[]]>([
    ["nothing selected", [], []],
    ["a selected file", [chosen], [chosen]],
    ["a folder with a trailing backslash takes its files in any letter case", [dataDir], [inData, deepInData]],
    ["a folder and a file", [dataDir, chosen], [inData, deepInData, chosen]],
    ["a folder with an empty path contributes nothing", [emptyDir], []],
  ])("%s", (_, picked, want) => {
    const sel = new Set(picked.map(entryKey));
    const s = saveSets(all, sel);
    expect(s.saveList).toEqual(want);
    expect(s.selectedFolders).toEqual(picked.filter((e) => e.is_dir));
  });

  it("takes files under a selected folder whether or not they pass the filters", () => {
    // The filtered list is not an input: the save list is built from all entries.
    const s = saveSets(all, new Set([entryKey(dataDir)]));
    expect(s.saveList).toContain(deepInData);
  });

  it("is all-selected only when every filtered file is in the save list", () => {
    expect(allSelected([], [])).toBe(false);
    expect(allSelected([inData, deepInData], [inData])).toBe(false);
    expect(allSelected([inData, deepInData], [deepInData, chosen, inData])).toBe(true);
  });

  it("passes on a first letter the scan could not read, and only then", () => {
    expect(requestItem({ ...inData, first_letter_unknown: true }).first_letter_unknown).toBe(true);
    expect("first_letter_unknown" in requestItem(inData)).toBe(false);
  });

  it("builds request items with the keys in the order the back end declares", () => {
    const item = requestItem({ ...inData, record_number: 42, size: 7, source: "Carved", modified: 1700000000 });
    expect(Object.keys(item)).toEqual(["source", "record_number", "name", "path", "size", "modified"]);
    expect(item).toEqual({
      source: "Carved",
      record_number: 42,
      name: "a.txt",
      path: "C:\\Data\\a.txt",
      size: 7,
      modified: 1700000000,
    });
  });
});

describe("run state from recovery events", () => {
  const run = (events: unknown[]) => events.reduce(onRecoveryEvent, startedRun(4));
  const done = { type: "FileDone", data: { record_number: 1, name: "a", bytes: 1, repair: null } };
  const failed = { type: "FileFailed", data: { record_number: 2, name: "b", error: "gone" } };
  const progress = (c: number) => ({ type: "Progress", data: { completed: c, total: 4 } });
  const finished = { type: "Finished", data: { succeeded: 3, failed: 1 } };

  it("counts files, follows progress and ends on Finished", () => {
    const mid = run([done, progress(1), failed, progress(2)]);
    expect(mid).toMatchObject({ running: true, completed: 2, total: 4, succeeded: 1, failed: 1 });
    const end = run([done, progress(1), done, progress(2), done, progress(3), failed, progress(4), finished]);
    expect(end).toMatchObject({ running: false, completed: 4, succeeded: 3, failed: 1 });
    expect(outcomeText(end, "en")).toBe("Done: 3 saved, 1 failed");
  });

  it("ignores other and malformed payloads", () => {
    const s = startedRun(2);
    for (const p of [null, 7, { type: "Other" }, { type: "Progress", data: { completed: "x" } }, { type: "Progress" }]) {
      expect(onRecoveryEvent(s, p)).toBe(s);
    }
  });

  it("leaves the failed part out when nothing failed", () => {
    expect(outcomeText({ ...IDLE, succeeded: 1234 }, "en")).toBe("Done: 1,234 saved");
    expect(outcomeText({ ...IDLE, succeeded: 1234, failed: 2 }, "it")).toBe("Fatto: 1.234 salvati, 2 non riusciti");
  });

  it("keeps each failure with its reason and each remark, and colours the outcome by it", () => {
    const events = [
      { type: "FileDone", data: { record_number: 7, name: "big.bin", bytes: 4096, repair: null, cut_short: true, requested_size: 5000 } },
      { type: "FileDone", data: { record_number: 8, name: "t.db", bytes: 10, repair: null, wal_replayed: true, kept_as: "t (as found).db" } },
      { type: "FileFailed", data: { record_number: 9, name: "bad.jpg", error: "read error at sector 12", incomplete_name: "bad (incomplete).jpg", unreadable_bytes: 512 } },
      { type: "FileFailed", data: { record_number: 10, name: "gone.txt", error: "the record no longer holds this file" } },
      { type: "FileDone", data: { record_number: 11, name: "plain.txt", bytes: 3, repair: null } },
      { type: "FileDone", data: { record_number: 12, name: "DCIM/photo (2).jpg", bytes: 3, repair: null, requested_name: "photo.jpg" } },
      { type: "FileDone", data: { record_number: 13, name: "DCIM/_MG_0001.JPG", bytes: 3, repair: null, first_letter_unknown: true } },
      { type: "Finished", data: { succeeded: 5, failed: 2 } },
    ];
    const end = events.reduce(onRecoveryEvent, startedRun(7, "/media/usb/out"));
    expect(end.folder).toBe("/media/usb/out");
    expect(end.failures).toEqual({
      count: 2,
      notes: [
        { record_number: 9, name: "bad.jpg", error: "read error at sector 12", incompleteName: "bad (incomplete).jpg", unreadableBytes: 512 },
        { record_number: 10, name: "gone.txt", error: "the record no longer holds this file" },
      ],
    });
    expect(end.remarks.notes).toEqual([
      { record_number: 7, name: "big.bin", cutShort: { bytes: 4096, size: 5000 } },
      { record_number: 8, name: "t.db", walKeptAs: "t (as found).db" },
    ]);
    expect(end.renamed.notes).toEqual([{ record_number: 12, name: "DCIM/photo (2).jpg", requestedName: "photo.jpg" }]);
    expect(end.guessed.notes).toEqual([{ record_number: 13, name: "DCIM/_MG_0001.JPG" }]);
    expect(outcomeTone(end)).toBe("amber");
    expect(outcomeTone({ ...IDLE, failed: 1 })).toBe("red");
    expect(outcomeTone({ ...IDLE, succeeded: 1 })).toBe("green");
  });

  it("keeps a bounded list of notes however many files a run has, and counts them all", () => {
    let s = startedRun(100_000);
    for (let i = 0; i < 100_000; i++) {
      s = onRecoveryEvent(s, { type: "FileDone", data: { record_number: i, name: `f (2).txt`, bytes: 1, requested_name: "f.txt" } });
    }
    expect(s.renamed.count).toBe(100_000);
    expect(s.renamed.notes.length).toBe(NOTES_KEPT);
  });
});
