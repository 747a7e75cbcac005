// A file's details: where its contents lie for each way a scan finds files,
// and the lines the dialog shows.
import { describe, expect, it } from "vitest";

import type { ScanEntry } from "../../bridge";
import { SCREEN_TEXTS } from "../../texts/screenTexts";
import { TEXTS } from "../../texts";
import { detailLines, whereItLies } from "./fileDetails";

const en = { ...SCREEN_TEXTS.en, ...TEXTS.en } as Record<string, string>;
const it_ = { ...SCREEN_TEXTS.it, ...TEXTS.it } as Record<string, string>;
const t = (k: string) => en[k];

function entry(over: Partial<ScanEntry>): ScanEntry {
  return {
    record_number: 1234,
    name: "IMG_0001.JPG",
    path: "\\DCIM\\100CANON\\IMG_0001.JPG",
    size: 10_000,
    is_dir: false,
    deleted: true,
    created: null,
    modified: 1_700_000_000,
    recoverability_score: 88,
    source: "FatDirectory",
    ...over,
  };
}

describe("where a found file lies", () => {
  it.each([
    ["an MFT record", { source: "NtfsMft" }, 4096, "MFT record 1,234"],
    ["a name in a folder's index", { source: "NtfsIndex" }, 4096, "MFT record 1,234, named in its folder’s index only"],
    ["FAT clusters one after another", { source: "FatDirectory", size: 10_000 }, 4096, "Clusters 1,234–1,236, one after another from the first"],
    ["a FAT file of one cluster exactly", { source: "FatDirectory", size: 4096 }, 4096, "Clusters 1,234–1,234, one after another from the first"],
    ["FAT clusters, cluster size unknown", { source: "FatDirectory" }, null, "From cluster 1,234"],
    ["an empty FAT file", { source: "FatDirectory", size: 0 }, 4096, "No clusters (an empty file)"],
    ["a FAT folder", { source: "FatDirectory", is_dir: true, size: 0 }, 4096, "From cluster 1,234"],
    ["an exFAT chain", { source: "ExfatDirectory" }, 32768, "From cluster 1,234"],
    ["a carve", { source: "Carved", record_number: 0x100000, size: 0x2000 }, null, "Bytes 0x100000–0x101FFF of the volume"],
    ["a two-piece photo", { source: "CarvedFragmented", record_number: 0x4000 }, null, "From byte 0x4000 of the volume, in two pieces"],
  ] as const)("%s", (_what, over, cluster, want) => {
    expect(whereItLies(entry(over), cluster, t)).toBe(want);
  });

  it("shows every line in both languages", () => {
    const e = entry({ created: 1_600_000_000 });
    for (const table of [en, it_]) {
      const lines = detailLines(e, 4096, (k) => table[k]);
      expect(lines.map((l) => l.testId)).toEqual([
        "details-folder",
        "details-size",
        "details-modified",
        "details-created",
        "details-source",
        "details-score",
        "details-where",
        "details-state",
      ]);
      for (const l of lines) expect(table[l.label], l.label).toBeTruthy();
      expect(lines.every((l) => l.value !== "" && !l.value.includes("undefined"))).toBe(true);
    }
    const lines = detailLines(e, 4096, t);
    const value = (id: string) => lines.find((l) => l.testId === id)?.value;
    expect(value("details-folder")).toBe("/DCIM/100CANON");
    expect(value("details-size")).toBe("9.8 KB (10,000 bytes)");
    expect(value("details-source")).toBe("FAT directory");
    expect(value("details-score")).toBe("88 of 100 · High · provisional");
    expect(value("details-state")).toBe("Deleted");
    // A folder has no size line; a file still listed says so.
    expect(detailLines(entry({ is_dir: true }), null, t).some((l) => l.testId === "details-size")).toBe(false);
    expect(detailLines(entry({ deleted: false }), null, t).find((l) => l.testId === "details-state")?.value).toBe("Still listed in its folder");
  });
});
