// The review list's order: the column heads' cycle, names compared as
// people read them, folders ahead of files, ties in arrival order, and a
// filtered list put in the order of the whole list.
import { describe, expect, it } from "vitest";

import type { ScanEntry } from "../../bridge";
import { buildReviewIndex, filterEntries, NO_FILTER } from "./filter";
import { folded, folderOf, naturalCompare, nextSort, sortEntries } from "./sort";

function entry(name: string, over: Partial<ScanEntry> = {}): ScanEntry {
  return {
    record_number: 0,
    name,
    path: `\\DCIM\\${name}`,
    size: 0,
    is_dir: false,
    deleted: true,
    created: null,
    modified: null,
    recoverability_score: 50,
    source: "FatDirectory",
    ...over,
  };
}

const names = (list: ScanEntry[]) => list.map((e) => e.name);

describe("the column heads", () => {
  it.each([
    ["name", ["asc", "desc", null]],
    ["folder", ["asc", "desc", null]],
    ["size", ["desc", "asc", null]],
    ["modified", ["desc", "asc", null]],
    ["score", ["desc", "asc", null]],
  ] as const)("a click on %s goes %j, then back to the scan's order", (key, dirs) => {
    let s = nextSort(null, key);
    const seen = [];
    for (let i = 0; i < 3; i++) {
      seen.push(s?.dir ?? null);
      s = nextSort(s, key);
    }
    expect(seen).toEqual(dirs);
    // Another column starts at its own first direction.
    expect(nextSort({ key: key === "name" ? "size" : "name", dir: "asc" }, key)?.dir).toBe(dirs[0]);
  });
});

describe("names as people read them", () => {
  it("orders digits by value, without case or accents", () => {
    const list = ["IMG_10.JPG", "img_2.jpg", "IMG_0002b.JPG", "Été.jpg", "eta.jpg", "IMG_1.JPG", "zeta.txt", "Z.txt", "img_02.jpg"];
    const key = (s: string) => folded(s.toLowerCase());
    const sorted = [...list].sort((a, b) => naturalCompare(key(a), key(b)));
    // Equal values: the one with fewer leading zeros first (img_2, img_02).
    expect(sorted).toEqual(["eta.jpg", "Été.jpg", "IMG_1.JPG", "img_2.jpg", "img_02.jpg", "IMG_0002b.JPG", "IMG_10.JPG", "Z.txt", "zeta.txt"]);
  });

  it.each([
    ["\\DCIM\\100CANON\\IMG_1.JPG", "\\DCIM\\100CANON"],
    ["/a/b.txt", "/a"],
    ["\\top.txt", ""],
    ["plain", ""],
  ])("the folder of %s is %s", (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });
});

describe("sorting the list", () => {
  const list = [
    entry("b.jpg", { size: 300, modified: 200, recoverability_score: 40, path: "\\Z\\b.jpg" }),
    entry("Holiday", { is_dir: true, path: "\\Holiday" }),
    entry("a10.jpg", { size: 100, modified: null, recoverability_score: 90, path: "\\A\\a10.jpg" }),
    entry("a2.jpg", { size: 300, modified: 100, recoverability_score: 90, path: "\\Z\\a2.jpg" }),
    entry("c.jpg", { size: 50, modified: 300, recoverability_score: 10, path: "\\A\\c.jpg" }),
    entry("Archive", { is_dir: true, path: "\\Archive" }),
  ];
  const ix = buildReviewIndex(list);

  it.each([
    [{ key: "name", dir: "asc" }, ["Archive", "Holiday", "a2.jpg", "a10.jpg", "b.jpg", "c.jpg"]],
    [{ key: "name", dir: "desc" }, ["Holiday", "Archive", "c.jpg", "b.jpg", "a10.jpg", "a2.jpg"]],
    [{ key: "folder", dir: "asc" }, ["Archive", "Holiday", "a10.jpg", "c.jpg", "a2.jpg", "b.jpg"]],
    // Equal sizes keep their arrival order, either way.
    [{ key: "size", dir: "desc" }, ["Holiday", "Archive", "b.jpg", "a2.jpg", "a10.jpg", "c.jpg"]],
    [{ key: "size", dir: "asc" }, ["Holiday", "Archive", "c.jpg", "a10.jpg", "b.jpg", "a2.jpg"]],
    // No time: last, either way (folders have none either).
    [{ key: "modified", dir: "desc" }, ["Holiday", "Archive", "c.jpg", "b.jpg", "a2.jpg", "a10.jpg"]],
    [{ key: "modified", dir: "asc" }, ["Holiday", "Archive", "a2.jpg", "b.jpg", "c.jpg", "a10.jpg"]],
    [{ key: "score", dir: "desc" }, ["Holiday", "Archive", "a10.jpg", "a2.jpg", "b.jpg", "c.jpg"]],
  ] as const)("%j", (sort, want) => {
    expect(names(sortEntries(ix, list, sort))).toEqual(want);
  });

  it("keeps the scan's order without a sort, and gives the same list for the same inputs", () => {
    expect(sortEntries(ix, list, null)).toBe(list);
    const a = sortEntries(ix, list, { key: "name", dir: "asc" });
    expect(sortEntries(ix, list, { key: "name", dir: "asc" })).toBe(a);
  });

  it("puts a filtered list in the whole list's order, and again as the filter changes", () => {
    const sort = { key: "size", dir: "asc" } as const;
    const withA = filterEntries(ix, { ...NO_FILTER, query: "a" }); // in the name or the path (\\A\\c.jpg)
    expect(names(sortEntries(ix, withA, sort))).toEqual(["Holiday", "Archive", "c.jpg", "a10.jpg", "a2.jpg"]);
    const images = filterEntries(ix, { ...NO_FILTER, kind: "image" });
    expect(names(sortEntries(ix, images, sort))).toEqual(["c.jpg", "a10.jpg", "b.jpg", "a2.jpg"]);
    // A list not made by the filter (a copy) is placed as well.
    expect(names(sortEntries(ix, [...images].reverse(), sort))).toEqual(["c.jpg", "a10.jpg", "b.jpg", "a2.jpg"]);
  });

  it("sorts 50,000 entries by name, and a filter of them in the same order", () => {
    const many = Array.from({ length: 50_000 }, (_, i) => entry(`IMG_${(i * 7919) % 50_000}.JPG`, { size: i % 977 }));
    const big = buildReviewIndex(many);
    const sort = { key: "name", dir: "asc" } as const;
    const all = sortEntries(big, many, sort);
    expect(all[0].name).toBe("IMG_0.JPG");
    expect(all[1].name).toBe("IMG_1.JPG");
    expect(all[49_999].name).toBe("IMG_49999.JPG");
    const some = filterEntries(big, { ...NO_FILTER, query: "img_4" });
    const sortedSome = sortEntries(big, some, sort);
    expect(sortedSome.length).toBe(some.length);
    for (let i = 1; i < sortedSome.length; i++) expect(naturalCompare(sortedSome[i - 1].name.toLowerCase(), sortedSome[i].name.toLowerCase())).toBeLessThan(0);
  });
});
