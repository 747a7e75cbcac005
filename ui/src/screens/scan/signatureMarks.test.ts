import { describe, expect, it } from "vitest";

import type { ScanEntry } from "../../bridge";
import { markFoundBySignature } from "./signatureMarks";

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
    const index = { map: null as Map<string, number[]> | null };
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
});
