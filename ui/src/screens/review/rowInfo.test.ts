import { describe, expect, it } from "vitest";

import { iconFor, knownIcon, resetIconsForTests } from "./fileIcons";
import { canPreview, confidenceOf, hasStreams, previewBody } from "./rowInfo";
import type { FileSource, ScanEntry } from "../../bridge";

function entry(name: string, source: FileSource = "NtfsMft", is_dir = false): ScanEntry {
  return {
    record_number: 5,
    name,
    path: "\\" + name,
    size: 10,
    is_dir,
    deleted: true,
    created: null,
    modified: null,
    recoverability_score: 50,
    source,
  };
}

describe("row buttons", () => {
  it.each<[string, FileSource, boolean, boolean, boolean]>([
    // name, source, folder, preview, streams
    ["photo.JPG", "NtfsMft", false, true, true],
    ["notes.md", "FatDirectory", false, true, false],
    ["clip.MOV", "Carved", false, true, false],
    ["clip.avi", "NtfsMft", false, false, true],
    ["doc.pdf", "ExfatDirectory", false, true, false],
    ["data.json", "CarvedFragmented", false, true, false],
    ["photo.jpg", "NtfsIndex", false, false, false],
    ["archive.zip", "NtfsMft", false, false, true],
    ["Pictures.png", "NtfsMft", true, false, false],
  ])("%s from %s (folder %s)", (name, source, dir, preview, streams) => {
    const e = entry(name, source, dir);
    expect(canPreview(e)).toBe(preview);
    expect(hasStreams(e)).toBe(streams);
  });

  it.each([
    [100, "confidenceHigh"],
    [60, "confidenceHigh"],
    [59, "confidencePartial"],
    [30, "confidencePartial"],
    [29, "confidenceLost"],
  ])("score %i reads %s", (score, key) => {
    expect(confidenceOf(score).key).toBe(key);
  });
});

describe("preview answers", () => {
  const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

  it("decodes text previews as UTF-8", () => {
    expect(previewBody(false, `data:text/plain;base64,${b64("Grüße, 東京 ✓")}`)).toEqual({ kind: "text", text: "Grüße, 東京 ✓" });
    expect(previewBody(false, "data:text/plain;base64,")).toEqual({ kind: "text", text: "" });
  });

  it.each([
    ["data:video/mp4;base64,AAAA", "video"],
    ["data:application/pdf;base64,JVBE", "pdf"],
    ["data:image/jpeg;base64,/9j/", "image"],
    ["data:image/bmp;base64,Qk0=", "image"],
  ])("%s shows as %s", (url, kind) => {
    expect(previewBody(false, url).kind).toBe(kind);
  });

  it("shows loading first, and the damaged-file text for no answer", () => {
    expect(previewBody(true, "data:image/png;base64,x").kind).toBe("loading");
    expect(previewBody(false, null).kind).toBe("none");
  });
});

describe("file-type icons", () => {
  it("asks once per extension, shares a request in flight, and keeps failures", async () => {
    const asked: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    resetIconsForTests(async (ext) => {
      asked.push(ext);
      await gate;
      if (ext === "bad") throw "no icon";
      return `data:image/png;base64,${ext}`;
    });
    const rows = [iconFor("jpg"), iconFor("JPG"), iconFor("jpg"), iconFor("bad"), iconFor("bad")];
    expect(knownIcon("jpg")).toBeUndefined();
    release();
    expect(await Promise.all(rows)).toEqual([
      "data:image/png;base64,jpg",
      "data:image/png;base64,jpg",
      "data:image/png;base64,jpg",
      null,
      null,
    ]);
    expect(await iconFor("bad")).toBeNull();
    expect(await iconFor("jpg")).toBe("data:image/png;base64,jpg");
    expect(asked).toEqual(["jpg", "bad"]);
  });

  it("treats an answer that is not an image data URL as no icon", async () => {
    resetIconsForTests(async () => "javascript:alert(1)");
    expect(await iconFor("exe")).toBeNull();
  });
});
