import { describe, expect, it, vi } from "vitest";

import {
  acceptDownloadUrl,
  acceptFeedUrl,
  acceptUpdateInfo,
  checkForUpdate,
  isNewerVersion,
  notesFor,
  parseVersion,
} from "./updateCheck";

const FEED = "https://updates.example.test/kelvadrome/latest.json";
const DL = "https://updates.example.test/kelvadrome/kelvadrome-0.2.0.deb";

describe("versions", () => {
  it.each([
    ["1.2.3", [1, 2, 3]],
    ["  0.10.0\n", [0, 10, 0]],
    ["v0.2.0", null],
    ["0.2", null],
    ["0.2.0.1", null],
    ["0.2.x", null],
    ["", null],
  ])("parses %j", (text, want) => {
    expect(parseVersion(text)).toEqual(want);
  });

  it.each([
    ["0.1.0", false],
    ["0.0.9", false],
    ["0.1.1", true],
    ["0.2.0", true],
    ["1.0.0", true],
    ["v0.2.0", false],
    ["0.2", false],
  ])("%s newer than 0.1.0: %s", (v, want) => {
    expect(isNewerVersion(v, "0.1.0")).toBe(want);
  });

  it("compares numbers as numbers", () => {
    expect(isNewerVersion("0.10.0", "0.9.0")).toBe(true);
    expect(isNewerVersion("0.9.0", "0.10.0")).toBe(false);
  });
});

describe("addresses", () => {
  it.each([
    [DL, true],
    ["https://updates.example.test:8443/x.deb", true],
    ["http://updates.example.test/x.deb", false],
    ["https://cdn.updates.example.test/x.deb", false],
    ["https://example.test/x.deb", false],
    ["https://updates.example.test.evil.test/x.deb", false],
    ["not an address", false],
    ["javascript:alert(1)", false],
  ])("download %s: %s", (url, want) => {
    expect(acceptDownloadUrl(url, FEED)).toBe(want);
  });

  it.each([
    [FEED, false, true],
    ["http://updates.example.test/latest.json", false, false],
    ["http://127.0.0.1:8080/feed.json", false, false],
    ["http://127.0.0.1:8080/feed.json", true, true],
    ["http://localhost:8080/feed.json", true, true],
    ["http://10.0.0.2/feed.json", true, false],
    ["file:///etc/passwd", true, false],
    ["", true, false],
  ])("feed %s (test bridge: %s): %s", (url, loopback, want) => {
    expect(acceptFeedUrl(url, loopback)).toBe(want);
  });
});

describe("feed document", () => {
  const good = { version: "0.2.0", downloadUrl: DL, sha256: "ab12", publishedAt: "2026-01-02", notes: { en: "Fixes" } };

  it("accepts a newer version on the feed's host", () => {
    expect(acceptUpdateInfo(good, FEED)).toEqual(good);
  });

  it.each([
    ["no version", { downloadUrl: DL }],
    ["version not text", { version: 2, downloadUrl: DL }],
    ["same version", { version: "0.1.0", downloadUrl: DL }],
    ["older version", { version: "0.0.9", downloadUrl: DL }],
    ["leading v", { version: "v0.2.0", downloadUrl: DL }],
    ["plain http download", { version: "0.2.0", downloadUrl: "http://updates.example.test/x.deb" }],
    ["download on a subdomain", { version: "0.2.0", downloadUrl: "https://dl.updates.example.test/x.deb" }],
    ["download elsewhere", { version: "0.2.0", downloadUrl: "https://other.test/x.deb" }],
    ["an array", [good]],
    ["null", null],
  ])("refuses %s", (_name, doc) => {
    expect(acceptUpdateInfo(doc, FEED)).toBeNull();
  });

  it("drops optional fields of the wrong type", () => {
    const info = acceptUpdateInfo({ version: "0.2.0", downloadUrl: DL, sha256: 5, notes: { en: 1, it: "Novità" } }, FEED);
    expect(info).toEqual({ version: "0.2.0", downloadUrl: DL, notes: { it: "Novità" } });
  });

  it.each([
    [{ en: "Fixes", it: "Correzioni" }, "it", "Correzioni"],
    [{ en: "Fixes" }, "it", "Fixes"],
    [{ de: "Fehler behoben" }, "it", null],
    [undefined, "en", null],
  ])("notes %j for %s", (notes, lang, want) => {
    expect(notesFor({ version: "0.2.0", downloadUrl: DL, notes }, lang)).toBe(want);
  });
});

describe("one check", () => {
  const answer = (status: number, body: string) => new Response(body, { status });

  it("asks without cache, credentials or referrer, and accepts a good answer", async () => {
    const fetchFn = vi.fn(async () => answer(200, JSON.stringify({ version: "1.0.0", downloadUrl: DL })));
    expect(await checkForUpdate(FEED, fetchFn)).toEqual({ version: "1.0.0", downloadUrl: DL });
    expect(fetchFn).toHaveBeenCalledWith(
      FEED,
      expect.objectContaining({ method: "GET", cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer" }),
    );
  });

  it.each([
    ["a failed status", async () => answer(404, JSON.stringify({ version: "1.0.0", downloadUrl: DL }))],
    ["malformed JSON", async () => answer(200, "{version")],
    ["a network failure", async () => Promise.reject(new TypeError("Failed to fetch"))],
  ])("gives nothing on %s", async (_name, fetchFn) => {
    expect(await checkForUpdate(FEED, fetchFn)).toBeNull();
  });

  it("gives nothing when the feed does not answer in time, and aborts the request", async () => {
    vi.useFakeTimers();
    try {
      let signal: AbortSignal | undefined;
      const fetchFn = vi.fn((_url: string, init: RequestInit) => {
        signal = init.signal ?? undefined;
        return new Promise<Response>(() => undefined);
      });
      const pending = checkForUpdate(FEED, fetchFn, 15_000);
      await vi.advanceTimersByTimeAsync(15_000);
      expect(await pending).toBeNull();
      expect(signal?.aborted).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
