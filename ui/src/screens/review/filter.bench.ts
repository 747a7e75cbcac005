// Filtering the review list of 200,000 entries (goal: under 50 ms per
// filter pass).  Run by hand: npx vitest bench --run src/screens/review/
import { bench, describe } from "vitest";

import { entryKey } from "../../frame/entries";
import type { FileSource, ScanEntry } from "../../bridge";
import { saveSets } from "../recovery/recovery";
import { buildReviewIndex, filterEntries, NO_FILTER } from "./filter";

const N = 200_000;
const EXT = ["jpg", "png", "txt", "docx", "pdf", "mp4", "zip", "dll", "log", "bin", "json", "mp3"];
const SOURCES: FileSource[] = ["NtfsMft", "NtfsMft", "NtfsMft", "NtfsIndex", "Carved"];

function makeEntries(): ScanEntry[] {
  const out: ScanEntry[] = [];
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let i = 0; i < N; i++) {
    const dir = i % 50 === 0;
    const folder = `\\Users\\user${i % 97}\\Documents\\project${i % 389}`;
    const name = dir ? `folder${i}` : `file_${i}_${Math.floor(rnd() * 1e6)}.${EXT[i % EXT.length]}`;
    out.push({
      record_number: i + 64,
      name,
      path: `${folder}\\${name}`,
      size: dir ? 0 : Math.floor(rnd() * 50 * 1_048_576),
      is_dir: dir,
      deleted: true,
      created: null,
      modified: i % 11 === 0 ? null : 1_600_000_000 + Math.floor(rnd() * 1e8),
      recoverability_score: Math.floor(rnd() * 101),
      source: SOURCES[i % SOURCES.length],
    });
  }
  return out;
}

const entries = makeEntries();
const ix = buildReviewIndex(entries);
const folderSelection = new Set(entries.filter((e) => e.is_dir).slice(0, 20).map(entryKey));

describe("review list of 200,000 entries", () => {
  bench("index (once per scan result)", () => {
    buildReviewIndex(entries);
  });
  bench("query", () => {
    filterEntries(ix, { ...NO_FILTER, query: "project12" });
  });
  bench("query that matches nothing", () => {
    filterEntries(ix, { ...NO_FILTER, query: "zzzz" });
  });
  bench("kind", () => {
    filterEntries(ix, { ...NO_FILTER, kind: "image" });
  });
  bench("size and dates", () => {
    filterEntries(ix, { ...NO_FILTER, minSizeMb: "1", maxSizeMb: "20", fromDate: "2021-01-01", toDate: "2022-12-31" });
  });
  bench("everything at once", () => {
    filterEntries(ix, { query: "user1", kind: "document", minSizeMb: "1", maxSizeMb: "40", fromDate: "2020-01-01", toDate: "2023-01-01" });
  });
  bench("save list with 20 selected folders", () => {
    saveSets(entries, folderSelection);
  });
});
