import { describe, expect, it } from "vitest";

import type { ScanEntry } from "../../bridge";
import { countFoundTypes, emptyFoundTypes, MAX_TILES } from "./foundTypes";
import { mapGrid } from "./ScanMap";
import { CELL_FOUND, CELL_SCANNED, CELL_UNSCANNED, markScanned, percentOf, percentText, phasePills, phaseSecondsLeft } from "./scanMath";
import { cutText, squarify } from "./treemap";

describe("scan map", () => {
  it.each([
    ["half of the volume", 500, 1000, 2048],
    ["all of it", 1000, 1000, 4095],
    ["a total of 0: the scanned amount is the divisor", 10, 0, 4095],
    ["nothing of nothing", 0, 0, 0],
    ["more than the total", 2000, 1000, 4095],
  ])("marks %s", (_c, scanned, total, last) => {
    const cells = new Uint8Array(4096);
    expect(markScanned(cells, scanned, total)).toBe(last);
    expect(cells[last]).toBe(CELL_SCANNED);
    if (last < 4095) expect(cells[last + 1]).toBe(CELL_UNSCANNED);
  });

  it("keeps found cells found", () => {
    const cells = new Uint8Array(4096);
    cells[3] = CELL_FOUND;
    markScanned(cells, 1, 1);
    expect(cells[3]).toBe(CELL_FOUND);
    expect(cells[4]).toBe(CELL_SCANNED);
  });

  it.each([
    [400, 100, 128, 32],
    [100, 400, 32, 128],
    [1, 1, 64, 64],
  ])("lays %d × %d out in %d columns, %d rows", (w, h, cols, rows) => {
    expect(mapGrid(w, h)).toEqual({ columns: cols, rows });
  });
});

describe("scan figures", () => {
  it.each([
    [0, 0, 0, "0"],
    [5.25, 100, 5.25, "5.3"],
    [12.6, 100, 12.6, "13"],
    [200, 100, 100, "100"],
  ])("%d of %d is %d %% (%s)", (s, total, p, text) => {
    expect(percentOf(s, total)).toBeCloseTo(p);
    expect(percentText(percentOf(s, total))).toBe(text);
  });

  it.each([
    ["a quarter done in 10 s", 25, 100, 10, 30],
    ["half done in 4 s", 50, 100, 4, 4],
    ["the same share later: less left", 50, 100, 6, 6],
    ["all done", 100, 100, 8, 0],
    ["under a second in: not known", 90, 100, 0.5, 0],
    ["nothing done yet: not known", 0, 100, 30, 0],
    ["no total: not known", 10, 0, 30, 0],
    ["no time: not known", 10, 100, Number.NaN, 0],
  ])("time left when %s", (_c, scanned, total, elapsed, secs) => {
    expect(phaseSecondsLeft(scanned, total, elapsed)).toBeCloseTo(secs);
  });

  const labels = {
    index: "Directory index",
    deep: "Deep scan",
    filesystem: "File system scan",
    clusterSearch: "Free-space search",
  };
  const states = (fs: string, deep: boolean, phase: string, done: boolean) =>
    phasePills(fs, deep, phase, done, labels).map((p) => `${p.label}:${p.state}`);
  it.each([
    ["Ntfs", false, "mft", false, ["1 · MFT:active", "2 · Directory index:idle"]],
    ["Ntfs", true, "directory_index", false, ["1 · MFT:done", "2 · Directory index:active", "3 · Deep scan:idle"]],
    ["Ntfs", true, "deep_scan", false, ["1 · MFT:done", "2 · Directory index:done", "3 · Deep scan:active"]],
    ["Ntfs", true, "mft", true, ["1 · MFT:done", "2 · Directory index:done", "3 · Deep scan:done"]],
    ["Fat32", true, "deep_scan", false, ["File system scan:active"]],
    ["Fat32", false, "filesystem", false, ["1 · File system scan:active", "2 · Free-space search:idle"]],
    ["Fat16", false, "cluster_search", false, ["1 · File system scan:done", "2 · Free-space search:active"]],
    ["Fat12", false, "filesystem", true, ["1 · File system scan:done", "2 · Free-space search:done"]],
    ["ExFat", false, "fat", true, ["File system scan:done"]],
    // Nothing recognised: the deep scan only carves.
    ["Unknown", true, "deep_scan", false, ["Deep scan:active"]],
    ["Unknown", true, "deep_scan", true, ["Deep scan:done"]],
    ["Unknown", false, "mft", false, ["File system scan:active"]],
  ])("pills of %s (deep %s) in phase %s, done %s", (fs, deep, phase, done, want) => {
    expect(states(fs, deep, phase, done)).toEqual(want);
  });
});

const entry = (name: string, size: number, extra: Partial<ScanEntry> = {}): ScanEntry => ({
  record_number: 0,
  name,
  path: "/",
  size,
  is_dir: false,
  deleted: true,
  created: null,
  modified: null,
  recoverability_score: 90,
  source: "NtfsMft",
  ...extra,
});

describe("results by category", () => {
  it("counts files only, maps code and system to other, and counts only new entries", () => {
    const list = [entry("a.jpg", 10), entry("b.pdf", 20), entry("dir", 5, { is_dir: true }), entry("e.txt", 0), entry("c.py", 7), entry("d.exe", 3)];
    let s = countFoundTypes(emptyFoundTypes(), list.slice(0, 3));
    s = countFoundTypes(s, list);
    expect(s.files).toBe(4);
    expect(s.perCategory.image).toEqual({ count: 1, bytes: 10 });
    expect(s.perCategory.document).toEqual({ count: 1, bytes: 20 });
    expect(s.perCategory.other).toEqual({ count: 2, bytes: 10 });
    expect(s.tiles.map((t) => t.name)).toEqual(["b.pdf", "a.jpg", "c.py", "d.exe"]);
  });

  it("keeps the 36 largest and starts over when the list got shorter", () => {
    const many = Array.from({ length: 100 }, (_, i) => entry(`f${i}.zip`, i + 1));
    let s = countFoundTypes(emptyFoundTypes(), many);
    expect(s.tiles).toHaveLength(MAX_TILES);
    expect(s.tiles[0].size).toBe(100);
    expect(s.tiles[MAX_TILES - 1].size).toBe(100 - MAX_TILES + 1);
    s = countFoundTypes(s, [entry("x.mp3", 5)]);
    expect(s.files).toBe(1);
    expect(s.perCategory.audio.count).toBe(1);
    expect(s.perCategory.archive.count).toBe(0);
  });
});

describe("squarified treemap", () => {
  const area = (r: { w: number; h: number }) => r.w * r.h;
  it.each([
    ["the classic example", [6, 6, 4, 3, 2, 2, 1], 6, 4],
    ["one item", [5], 10, 3],
    ["a tall box", [3, 1, 1], 2, 10],
  ])("fills the box with areas in proportion (%s)", (_c, values, W, H) => {
    const tiles = squarify(values, (v) => v, W, H);
    const sum = values.reduce((a, b) => a + b, 0);
    expect(tiles).toHaveLength(values.length);
    for (const t of tiles) {
      expect(area(t)).toBeCloseTo((t.item / sum) * W * H, 6);
      expect(t.x).toBeGreaterThanOrEqual(-1e-9);
      expect(t.y).toBeGreaterThanOrEqual(-1e-9);
      expect(t.x + t.w).toBeLessThanOrEqual(W + 1e-9);
      expect(t.y + t.h).toBeLessThanOrEqual(H + 1e-9);
    }
  });

  it("places the classic example's first row as a column of two at the left", () => {
    const tiles = squarify([6, 6, 4, 3, 2, 2, 1], (v) => v, 6, 4);
    expect(tiles[0]).toMatchObject({ x: 0, y: 0, w: 3, h: 2 });
    expect(tiles[1]).toMatchObject({ x: 0, y: 2, w: 3, h: 2 });
  });

  it.each([
    [[0, -1], 10, 10],
    [[1, 2], 0, 10],
    [[], 10, 10],
  ])("gives no tiles for values %j in %d × %d", (values, W, H) => {
    expect(squarify(values, (v) => v, W, H)).toEqual([]);
  });

  it.each([
    ["fits", "abc", 3, "abc"],
    ["cut", "abcdef", 4, "abc…"],
    ["one character left", "abcdef", 0, "a…"],
  ])("cuts text: %s", (_c, text, width, want) => {
    expect(cutText(text, width, (s) => s.length)).toBe(want);
  });
});
