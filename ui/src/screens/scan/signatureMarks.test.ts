import { describe, expect, it } from "vitest";

import type { ScanEntry } from "../../bridge";
import { markFoundBySignature, newListedIndex } from "./signatureMarks";

function entry(source: string, record_number: number, size: number, name: string, is_dir = false): ScanEntry {
  return { record_number, name, path: `\\DCIM\\${name}`, size, is_dir, deleted: true, created: null, modified: null, recoverability_score: 65, source };
}

describe("files found again by their signature", () => {
  it("marks the entries named by source, record and size, and no other", () => {
    const list = [
      entry("FatDirectory", 5, 1000, "A.JPG"),
      entry("FatDirectory", 5, 2000, "B.JPG"), // the same first cluster, another length
      entry("ExfatDirectory", 5, 1000, "C.JPG"), // another source
      entry("FatDirectory", 9, 0, "DIR", true),
      entry("FatDirectory", 7, 300, "D.JPG"),
    ];
    const before = list[0];
    const index = newListedIndex();
    expect(markFoundBySignature(list, [{ source: "FatDirectory", record_number: 5, size: 1000 }], index)).toBe(1);
    // A later batch uses the same index; a name given twice marks once.
    expect(
      markFoundBySignature(list, [{ source: "FatDirectory", record_number: 7, size: 300 }, { source: "FatDirectory", record_number: 5, size: 1000 }], index),
    ).toBe(1);
    expect(list.map((e) => e.found_by_signature === true)).toEqual([true, false, false, false, true]);
    // The marked entry is a new object; the one sent is left as it was.
    expect(list[0]).not.toBe(before);
    expect(before.found_by_signature).toBeUndefined();
    expect(markFoundBySignature(list, [{ source: "FatDirectory", record_number: 99, size: 1 }], index)).toBe(0);
  });

  it("takes out a carve sent before a file listed after it, and goes on with the entries that follow", () => {
    const list = [entry("FatDirectory", 5, 1000, "A.JPG"), entry("Carved", 40_960, 800, "carved_a.jpg"), entry("Carved", 90_000, 700, "carved_b.jpg")];
    const index = newListedIndex();
    expect(markFoundBySignature(list, [{ source: "FatDirectory", record_number: 5, size: 1000 }], index)).toBe(1);
    // Listed after the search: the file, then its name with the carve's first byte.
    list.push(entry("FatDirectory", 80, 800, "B.JPG"), entry("FatDirectory", 81, 700, "C.JPG"));
    expect(markFoundBySignature(list, [{ source: "FatDirectory", record_number: 80, size: 800, carved: 40_960 }], index)).toBe(1);
    expect(list.map((e) => `${e.name}${e.found_by_signature ? "*" : ""}`)).toEqual(["A.JPG*", "carved_b.jpg", "B.JPG*", "C.JPG"]);
    // A carve of another length at that byte is not the file; the index is made again after the removal.
    expect(markFoundBySignature(list, [{ source: "FatDirectory", record_number: 81, size: 700, carved: 90_001 }], index)).toBe(1);
    expect(list.map((e) => e.name)).toEqual(["A.JPG", "carved_b.jpg", "B.JPG", "C.JPG"]);
    expect(markFoundBySignature(list, [{ source: "FatDirectory", record_number: 81, size: 700, carved: 90_000 }], index)).toBe(0);
    expect(list.map((e) => e.name)).toEqual(["A.JPG", "B.JPG", "C.JPG"]);
  });
});
