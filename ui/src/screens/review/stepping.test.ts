// Going through the list from a dialog: the next and previous entry (only
// previewable files for a preview), and the box a preview is asked for.
import { describe, expect, it } from "vitest";

import type { ScanEntry } from "../../bridge";
import { neighbour } from "./neighbours";
import { canPreview } from "./rowInfo";
import { previewBox } from "./usePreview";

const e = (name: string, is_dir = false): ScanEntry => ({
  record_number: 1,
  name,
  path: `\\${name}`,
  size: 1,
  is_dir,
  deleted: true,
  created: null,
  modified: null,
  recoverability_score: 90,
  source: "FatDirectory",
});

describe("the neighbours of a file", () => {
  const list = [e("a.jpg"), e("notes.docx"), e("Folder", true), e("b.png"), e("c.txt")];
  it.each([
    ["a.jpg", 1, "b.png"],
    ["b.png", 1, "c.txt"],
    ["c.txt", 1, null],
    ["b.png", -1, "a.jpg"],
    ["a.jpg", -1, null],
  ] as const)("the previewable file after %s going %d is %s", (from, dir, want) => {
    const at = list.find((x) => x.name === from)!;
    expect(neighbour(list, at, dir, canPreview)?.name ?? null).toBe(want);
  });

  it("goes through every entry without a test, and not from an entry no longer listed", () => {
    expect(neighbour(list, list[1], 1)?.name).toBe("Folder");
    expect(neighbour(list, e("a.jpg"), 1)).toBeNull();
  });
});

describe("the preview's box", () => {
  it.each([
    [{ innerWidth: 1280, innerHeight: 800 }, { maxWidth: 864, maxHeight: 560 }],
    [{ innerWidth: 960, innerHeight: 640 }, { maxWidth: 864, maxHeight: 448 }],
    [{ innerWidth: 800, innerHeight: 600, devicePixelRatio: 2 }, { maxWidth: 1440, maxHeight: 840 }],
    [{ innerWidth: 50, innerHeight: 50 }, { maxWidth: 64, maxHeight: 64 }],
  ])("in a window of %j: %j", (win, box) => {
    expect(previewBox(win)).toEqual(box);
  });
});
