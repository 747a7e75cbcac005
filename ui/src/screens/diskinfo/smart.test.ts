import { describe, expect, it } from "vitest";

import { TEXTS } from "../../texts";
import { SCREEN_TEXTS } from "../../texts/screenTexts";
import { criticalWarningText, reasonText, sectorCount, unavailableText, warningText } from "./smart";

const t = (k: keyof typeof TEXTS.en) => TEXTS.en[k];
const tAll = (k: string) => ({ ...SCREEN_TEXTS.en, ...TEXTS.en })[k as keyof typeof TEXTS.en];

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
    ["bus_not_supported", "FileBackedVirtual", /^This is a disk image: .* has no health data/, "Interface: Virtual (file)"],
    ["bus_not_supported", "Virtual", /^This is a virtual disk/, "Interface: Virtual"],
    ["bus_not_supported", "Usb", /^This connection does not expose SMART/, "Interface: USB"],
    ["bus_not_supported", "Thunderbolt", /^This connection does not expose SMART/, "Interface: Thunderbolt"],
    ["bus_not_supported", null, /^This connection does not expose SMART/, null],
    ["needs_admin", "SG_IO: Operation not permitted", /root rights/, "SG_IO: Operation not permitted"],
  ])("says why %s (%s) has no health data, the bus in words", (reason, detail, text, shownDetail) => {
    const shown = unavailableText(reason, detail, tAll);
    expect(shown.text).toMatch(text);
    expect(shown.detail).toBe(shownDetail);
  });

  it.each([
    [1_000_000_000, 512, 1_953_125],
    [1000, 512, 1],
    [1000, null, null],
    [1000, 0, null],
  ])("size %d over sectors of %s", (size, logical, count) => expect(sectorCount(size, logical)).toBe(count));
});
