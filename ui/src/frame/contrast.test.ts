import { describe, expect, it } from "vitest";

import { contrastRatio, DARK_TEXT, LIGHT_TEXT, readableTextOn } from "./contrast";
import { FILE_KIND_COLORS } from "./fileKind";
import { SCORE_BAND_COLORS } from "./scoreBand";

describe("text on coloured fills", () => {
  it.each([
    ["#ffffff", "#000000", 21],
    ["#000", "#fff", 21],
    ["#777777", "#777777", 1],
    ["#767676", "#ffffff", 4.54],
  ])("%s on %s is %d:1", (a, b, ratio) => {
    expect(contrastRatio(a, b)).toBeCloseTo(ratio, 1);
  });

  it("gives every treemap tile and kind chip a label colour of at least 4.5:1", () => {
    const fills = [...Object.values(SCORE_BAND_COLORS), ...Object.values(FILE_KIND_COLORS), "#4b5563"];
    for (const fill of fills) {
      const text = readableTextOn(fill);
      expect([DARK_TEXT, LIGHT_TEXT]).toContain(text);
      expect(contrastRatio(text, fill), fill).toBeGreaterThanOrEqual(4.5);
    }
    // The lime and orange tiles carry dark labels.
    expect(readableTextOn(SCORE_BAND_COLORS.good)).toBe(DARK_TEXT);
    expect(readableTextOn(SCORE_BAND_COLORS.partial)).toBe(DARK_TEXT);
  });
});
