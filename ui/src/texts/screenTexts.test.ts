import { describe, expect, it } from "vitest";

import { fill, screenEn, screenIt } from "./screenTexts";

const placeholders = (s: string) => (s.match(/\{[a-z]+\}/gi) ?? []).sort();

describe("screen texts", () => {
  it("carry the same keys and placeholders in both languages, none empty, no markup", () => {
    expect(Object.keys(screenIt).sort()).toEqual(Object.keys(screenEn).sort());
    for (const key of Object.keys(screenEn) as (keyof typeof screenEn)[]) {
      expect(placeholders(screenIt[key]), key).toEqual(placeholders(screenEn[key]));
      for (const text of [screenEn[key], screenIt[key]]) {
        expect(text.trim(), key).not.toBe("");
        expect(text, key).not.toMatch(/<[a-z/]|\.\.\./i);
      }
    }
  });

  it("fills placeholders once, leaving unknown ones and braces in values alone", () => {
    expect(fill("{shown} of {all} match", { shown: "16", all: "61" })).toBe("16 of 61 match");
    expect(fill("{a} {b}", { a: "{b}", b: "x" })).toBe("{b} x");
    expect(fill("{missing}", {})).toBe("{missing}");
  });
});
