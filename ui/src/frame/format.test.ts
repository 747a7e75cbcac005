import { afterEach, describe, expect, it } from "vitest";

import { extensionOf, fileKindOf } from "./fileKind";
import { formatBytes, formatCount, formatDateTime, formatDecimal, formatDuration, setFormatLanguage } from "./format";
import { scoreBandOf } from "./scoreBand";

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536 * 1024, "1.5 MB"],
    [10 * 1024 ** 3 - 1, "10.0 GB"],
    [2 ** 60, "1.0 EB"],
    [2 ** 70, "1024.0 EB"], // past the last unit the value grows, the unit stays
    [-5, "0 B"],
    [Number.NaN, "0 B"],
  ])("%d bytes read %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe("numbers in the page's language", () => {
  afterEach(() => setFormatLanguage("en"));

  it.each([
    ["en", 1536 * 1024, "1.5 MB"],
    ["it", 1536 * 1024, "1,5 MB"],
    ["it", 400 * 1024 * 1024, "400,0 MB"],
    ["it", 1023, "1023 B"],
  ])("%s writes %d bytes as %s", (lang, n, text) => {
    expect(formatBytes(n, lang)).toBe(text);
  });

  it("follows the language set for the page, for sizes, counts, decimals and dates", () => {
    setFormatLanguage("it");
    expect(formatBytes(1536 * 1024)).toBe("1,5 MB");
    expect(formatCount(819200)).toBe("819.200");
    expect(formatDecimal(12.34, 1)).toBe("12,3");
    const d = new Date(2024, 0, 31, 13, 5, 9).getTime() / 1000;
    expect(formatDateTime(d)).toBe("31/01/2024, 13:05:09");
    setFormatLanguage("en");
    expect(formatBytes(1536 * 1024)).toBe("1.5 MB");
    expect(formatDateTime(d)).toBe("01/31/2024, 01:05:09 PM");
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [-3, "0s"],
    [59.4, "59s"],
    [59.6, "1m 0s"],
    [125, "2m 5s"],
    [3600, "1h 0m 0s"],
    [3725, "1h 2m 5s"],
    [Number.POSITIVE_INFINITY, "0s"],
  ])("%d seconds read %s", (s, text) => {
    expect(formatDuration(s)).toBe(text);
  });
});

describe("formatDateTime and formatCount", () => {
  it("writes a missing time as a dash and a real one with seconds", () => {
    expect(formatDateTime(null)).toBe("—");
    expect(formatDateTime(undefined)).toBe("—");
    const text = formatDateTime(1_700_000_000, "en-GB");
    const d = new Date(1_700_000_000_000);
    expect(text).toContain(String(d.getFullYear()));
    expect(text).toContain(String(d.getSeconds()).padStart(2, "0"));
  });

  it.each([
    ["en", 1234567, "1,234,567"],
    ["it", 1234567, "1.234.567"],
    ["en", 12, "12"],
  ])("groups %s counts", (lang, n, text) => {
    expect(formatCount(n, lang)).toBe(text);
  });
});

describe("FileKind", () => {
  it.each([
    ["photo.JPG", "jpg", "image"],
    ["clip.m4v", "m4v", "video"],
    ["song.flac", "flac", "audio"],
    ["report.docx", "docx", "document"],
    ["backup.tar.gz", "gz", "archive"],
    ["main.cpp", "cpp", "code"],
    ["pagefile.sys", "sys", "system"],
    ["notes.md", "md", "other"],
    [".bashrc", "", "other"],
    ["README", "", "other"],
    ["trailing.", "", "other"],
    ["", "", "other"],
    ["a.b.PDF", "pdf", "document"],
  ])("%s has extension %j and kind %s", (name, ext, kind) => {
    expect(extensionOf(name)).toBe(ext);
    expect(fileKindOf(name)).toBe(kind);
  });
});

describe("ScoreBand", () => {
  it.each([
    [100, "excellent"],
    [85, "excellent"],
    [84, "good"],
    [60, "good"],
    [59, "partial"],
    [30, "partial"],
    [29, "poor"],
    [0, "poor"],
  ])("score %d is %s", (score, band) => {
    expect(scoreBandOf(score)).toBe(band);
  });
});
