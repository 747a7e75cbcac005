import { describe, expect, it } from "vitest";

import { buildReviewIndex, countText, filterEntries, NO_FILTER, type FilterValues } from "./filter";
import type { FileSource, ScanEntry } from "../../bridge";

const local = (y: number, mo: number, d: number, h = 0, mi = 0, s = 0) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000;
const MB = 1_048_576;

let rec = 100;
function entry(name: string, over: Partial<ScanEntry> = {}): ScanEntry {
  rec += 1;
  return {
    record_number: rec,
    name,
    path: `\\Users\\Ann\\${name}`,
    size: 1000,
    is_dir: false,
    deleted: true,
    created: null,
    modified: local(2024, 5, 10, 12),
    recoverability_score: 90,
    source: "NtfsMft",
    ...over,
  };
}

const photo = entry("Holiday.JPG", { size: 3 * MB });
const notes = entry("notes.txt", { size: 200 });
const readme = entry("readme.md", { size: 10 });
const lateDay = entry("late.log", { modified: local(2024, 5, 11, 23, 59, 59) });
const nextDay = entry("next.log", { modified: local(2024, 5, 12, 0, 0, 0) });
const undated = entry("undated.zip", { modified: null, source: "Carved", path: "" });
const folder = entry("Photos", { is_dir: true, size: 0, path: "\\Users\\Ann\\Photos" });
const undatedFolder = entry("Old", { is_dir: true, size: 0, modified: null, path: "\\Old" });
const fat = entry("REPORT.PDF", { source: "FatDirectory", path: "\\Docs\\REPORT.PDF" });
const nameOnly = entry("gone.docx", { source: "NtfsIndex" });
const ALL = [photo, notes, readme, lateDay, nextDay, undated, folder, undatedFolder, fat, nameOnly];
const ix = buildReviewIndex(ALL);

const names = (list: ScanEntry[]) => list.map((e) => e.name);
const f = (over: Partial<FilterValues>): FilterValues => ({ ...NO_FILTER, ...over });

describe("filtering the review list", () => {
  it("gives the very same list when no filter is set (blank query included)", () => {
    expect(filterEntries(ix, NO_FILTER)).toBe(ALL);
    expect(filterEntries(ix, f({ query: "   " }))).toBe(ALL);
  });

  it.each<[string, Partial<FilterValues>, string[]]>([
    // size bounds skip folders
    ["minimum size keeps folders", { minSizeMb: "1" }, ["Holiday.JPG", "Photos", "Old"]],
    ["maximum size", { maxSizeMb: "0.0005" }, ["notes.txt", "readme.md", "Photos", "Old"]],
    ["size range", { minSizeMb: "0.0001", maxSizeMb: "0.001" }, ["notes.txt", "late.log", "next.log", "undated.zip", "Photos", "Old", "REPORT.PDF", "gone.docx"]],
    // dates drop undated entries, folders too; the last second of a day is in
    ["date to keeps 23:59:59", { toDate: "2024-05-11" }, ["Holiday.JPG", "notes.txt", "readme.md", "late.log", "Photos", "REPORT.PDF", "gone.docx"]],
    ["date from", { fromDate: "2024-05-12" }, ["next.log"]],
    ["one day", { fromDate: "2024-05-11", toDate: "2024-05-11" }, ["late.log"]],
    // kinds: capitals in the extension, no folders
    ["kind image", { kind: "image" }, ["Holiday.JPG"]],
    ["kind document", { kind: "document" }, ["notes.txt", "REPORT.PDF", "gone.docx"]],
    ["kind other (md has no kind)", { kind: "other" }, ["readme.md"]],
    ["kind with an empty group", { kind: "video" }, []],
    // query: trimmed, case-insensitive, name or path
    ["query in the name", { query: " HOLI " }, ["Holiday.JPG"]],
    ["query in the path", { query: "\\docs\\" }, ["REPORT.PDF"]],
    ["query matches folders", { query: "photos" }, ["Photos"]],
    ["query and kind together", { query: "ann", kind: "document" }, ["notes.txt", "gone.docx"]],
  ])("%s", (_, over, want) => {
    expect(names(filterEntries(ix, f(over)))).toEqual(want);
  });

  it("looks for the text in the name or the path, never across the two", () => {
    // The path does not end with the name: a carved file (no path), a
    // renamed one, and one whose path ends with a longer name.
    const carved = entry("f0001.jpg", { source: "Carved", path: "" });
    const renamed = entry("abc.txt", { path: "\\Old\\xyz.txt" });
    const longer = entry("tag.log", { path: "\\Logs\\big_tag.log" });
    const ix = buildReviewIndex([carved, renamed, longer]);
    const hits = (query: string) => names(filterEntries(ix, f({ query })));
    expect(hits("f0001")).toEqual(["f0001.jpg"]);
    expect(hits("abc")).toEqual(["abc.txt"]);
    expect(hits("xyz")).toEqual(["abc.txt"]);
    expect(hits("txt\\")).toEqual([]); // name's end and path's start
    expect(hits("big_")).toEqual(["tag.log"]);
    expect(hits("txt\n\\old")).toEqual([]); // a line break in the text itself
  });

  it("keeps arrival order and never sorts", () => {
    const list = [entry("b.txt"), entry("a.txt"), entry("c.txt")];
    expect(names(filterEntries(buildReviewIndex(list), f({ kind: "document" })))).toEqual(["b.txt", "a.txt", "c.txt"]);
  });
});

describe("counts of the review head and the filter bar", () => {
  it("counts files by where they came from", () => {
    const sources: FileSource[] = ["NtfsMft", "NtfsIndex", "FatDirectory", "ExfatDirectory", "Carved", "CarvedFragmented"];
    const list = sources.map((s) => entry("x.bin", { source: s }));
    list.push(entry("dir", { is_dir: true, source: "NtfsMft" }));
    expect(buildReviewIndex(list).counts).toEqual({ mft: 1, index: 1, fat: 2, carved: 2, candidates: 6 });
  });

  it.each<[string, Partial<FilterValues>, string, string]>([
    ["no filter", {}, "", "8 total"],
    ["a size bound: match form", { minSizeMb: "1" }, "", "1 of 8 match"],
    ["a date bound: match form", { fromDate: "2030-01-01" }, "", "0 of 8 match"],
    ["typed query: match form, folders not counted", { query: "photos" }, "photos", "0 of 8 match"],
    ["kind: match form", { kind: "document" }, "", "3 of 8 match"],
  ])("%s", (_, over, typed, want) => {
    const v = f(over);
    expect(countText(ix, filterEntries(ix, v), typed, v.kind, "en", v)).toBe(want);
  });

  it("speaks Italian with Italian grouping", () => {
    const v = f({ kind: "document" });
    expect(countText(ix, filterEntries(ix, v), "", v.kind, "it", v)).toBe("3 di 8 corrispondono");
    expect(countText(ix, ix.entries, "", "all", "it")).toBe("8 in tutto");
  });
});

describe("filtering as the user types", () => {
  it("gives, character by character and back, exactly what a fresh pass gives", () => {
    const list: ScanEntry[] = [];
    for (let i = 0; i < 400; i++) {
      const dir = i % 17 === 0;
      list.push(entry(dir ? `dir${i}` : `f${i % 7}_${i}.${["jpg", "txt", "pdf"][i % 3]}`, { is_dir: dir, size: i * 40_000, path: `\\\\p${i % 5}\\\\x${i}` }));
    }
    const ix = buildReviewIndex(list);
    const fresh = (v: FilterValues) => filterEntries(buildReviewIndex(list), v);
    const steps = ["f", "f1", "f1_", "f1_2", "f1", "", "p3", "p3\\\\x3", "x"];
    for (const kind of ["all", "image"] as const) {
      for (const minSizeMb of ["", "5"]) {
        for (const query of steps) {
          const v = f({ query, kind, minSizeMb });
          expect(filterEntries(ix, v), `${kind} ${minSizeMb} ${query}`).toEqual(fresh(v));
        }
      }
    }
  });

  it("finds a longer text later in the name than where the shorter one was first", () => {
    // "ab" first stands where "abz" does not: the longer text is found
    // further on, or not at all.
    const list = ["xabyabz.txt", "abab.txt", "aabb.txt", "ba.txt", "yab_ab_q.txt", "q.txt"].map((n) => entry(n, { path: "" }));
    const ix = buildReviewIndex(list);
    const want = (q: string) => list.filter((e) => e.name.includes(q)).map((e) => e.name);
    for (const query of ["a", "ab", "aby", "abya", "abyab", "abyabz", "ab", "abz", "a", "aa", "aab", "aabb", "ab", "ab_", "ab_q", "b", "ba", "bab"]) {
      expect(names(filterEntries(ix, f({ query }))), query).toEqual(want(query));
    }
  });

  it("keeps the same list while each character drops nothing", () => {
    const list = ["alpha.txt", "alps.txt", "beta.txt"].map((n) => entry(n));
    const ix = buildReviewIndex(list);
    const al = filterEntries(ix, f({ query: "al" }));
    expect(filterEntries(ix, f({ query: "alp" }))).toBe(al);
    expect(names(filterEntries(ix, f({ query: "alph" })))).toEqual(["alpha.txt"]);
  });
});
