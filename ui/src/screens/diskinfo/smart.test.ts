import { describe, expect, it } from "vitest";

import { TEXTS } from "../../texts";
import { criticalWarningText, reasonText, sectorCount, warningText } from "./smart";

const t = (k: keyof typeof TEXTS.en) => TEXTS.en[k];

describe("health texts", () => {
  it.each([
    [0, "None"],
    [4, "0x4"],
    [255, "0xFF"],
  ])("controller warning %d reads %s", (v, text) => expect(criticalWarningText(v, "None")).toBe(text));

  it.each([
    ["wear_high", "Estimated life used is 90% or more."],
    ["pending_sectors", "Sectors are waiting to be remapped."],
    ["something_new", "something_new"],
  ])("warning %s", (code, text) => expect(warningText(code, t)).toBe(text));

  it("names the reason SMART is unavailable, an unknown one as itself", () => {
    expect(reasonText("needs_admin", t)).toMatch(/root rights/);
    expect(reasonText("odd", t)).toBe("odd");
  });

  it.each([
    [1_000_000_000, 512, 1_953_125],
    [1000, 512, 1],
    [1000, null, null],
    [1000, 0, null],
  ])("size %d over sectors of %s", (size, logical, count) => expect(sectorCount(size, logical)).toBe(count));
});
