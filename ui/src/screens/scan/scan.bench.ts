// The scan screen's work per event while 300,000 entries arrive in batches
// of 500 (goal: well under the 100 ms between renders, so the page keeps
// up with the scan).  Run by hand: npx vitest bench --run src/screens/scan/
import { bench, describe } from "vitest";

import type { ScanEntry } from "../../bridge";
import { countFoundTypes, emptyFoundTypes } from "./foundTypes";
import { markScanned, MAP_CELLS } from "./scanMath";
import { squarify } from "./treemap";

const N = 300_000;
const BATCH = 500;
const EXT = ["jpg", "png", "txt", "docx", "pdf", "mp4", "zip", "dll", "log", "bin", "mp3", "py"];

const entries: ScanEntry[] = Array.from({ length: N }, (_, i) => ({
  record_number: i,
  name: `file_${i}.${EXT[i % EXT.length]}`,
  path: `\\data\\${i % 100}`,
  size: ((i * 2654435761) % 50_000_000) + 1,
  is_dir: i % 40 === 0,
  deleted: true,
  created: null,
  modified: null,
  recoverability_score: i % 100,
  source: "NtfsMft",
}));

describe("scan screen", () => {
  bench("count categories and largest files, batch by batch (whole scan)", () => {
    // The screen appends each batch to one buffer and counts what is new.
    const buffer: ScanEntry[] = [];
    let s = emptyFoundTypes();
    for (let start = 0; start < N; start += BATCH) {
      for (let i = start; i < start + BATCH; i++) buffer.push(entries[i]);
      s = countFoundTypes(s, buffer);
    }
  });

  bench("mark the map for 10,000 progress events", () => {
    const cells = new Uint8Array(MAP_CELLS);
    for (let i = 1; i <= 10_000; i++) markScanned(cells, i * 1_000_000, 10_000_000_000);
  });

  bench("lay out the 36 largest files", () => {
    const sizes = Array.from({ length: 36 }, (_, i) => (i + 1) * 1_000_003);
    squarify(sizes, (v) => v, 700, 300);
  });
});
