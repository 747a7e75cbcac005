// The update notice against a feed served on loopback (the test bridge lets
// the page reach that one origin), and the About dialog.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { startHarness, type Harness } from "./harness";
import { LOOKS, reloadWith, screenshot, watchConsole } from "./looks";
import { startFeed } from "./loopback";

const FEED_KEY = "kelvadrome.test.updateFeed";
const DOWNLOAD = "https://127.0.0.1/kelvadrome_0.2.0_amd64.deb";
const NEWER = {
  version: "0.2.0",
  downloadUrl: DOWNLOAD,
  publishedAt: "2026-11-30",
  sha256: "9f2c4e1b7a3d5e8f0c6b2a4d8e1f3c5a7b9d0e2f4a6c8e0b1d3f5a7c9e1b3d5f",
  notes: {
    en: "Faster deep scans of large NTFS volumes.\nRecovered SQLite files keep their write-ahead log.",
    it: "Scansioni profonde più veloci su grandi volumi NTFS.\nI file SQLite recuperati mantengono il registro WAL.",
  },
};

describe("update notice and About", () => {
  let feed: Awaited<ReturnType<typeof startFeed>>;
  let h: Harness;
  let problems: string[] = [];

  beforeAll(async () => {
    feed = await startFeed();
    h = await startHarness({ env: { KD_TESTBRIDGE_CONNECT_ORIGIN: feed.url } });
    problems = watchConsole(h.page);
    await h.page.evaluate(([k, v]) => localStorage.setItem(k, v), [FEED_KEY, `${feed.url}/latest.json`] as const);
  });
  afterAll(async () => {
    await h?.close();
    await feed?.close();
  });

  // Reloads and waits until the page has asked the feed.
  const reloadAndCheck = async (settings: Record<string, unknown>) => {
    const before = feed.requests.length;
    await reloadWith(h.page, settings);
    await expect.poll(() => feed.requests.length, { timeout: 20_000 }).toBeGreaterThan(before);
  };

  it("shows a newer version with its notes and checksum, and opens the download", async () => {
    const { page } = h;
    feed.set(NEWER);
    for (const { theme, lang } of LOOKS) {
      await reloadAndCheck({ theme, language: lang });
      await page.getByTestId("update-dialog").waitFor({ timeout: 20_000 });
      await screenshot(page, `update-${theme}-${lang}`);
    }
    const versions = await page.getByTestId("update-versions").innerText();
    expect(versions).toContain("0.1.0");
    expect(versions).toContain("0.2.0");
    expect(versions).toContain("2026-11-30");
    expect(await page.getByTestId("update-notes").innerText()).toContain("Scansioni profonde");
    expect(await page.getByTestId("update-checksum").innerText()).toContain(NEWER.sha256);

    await page.getByTestId("update-download").click();
    await expect.poll(() => h.openedUrls()).toContain(DOWNLOAD);
    expect(await page.getByTestId("update-dialog").isVisible()).toBe(true); // stays open

    await page.getByTestId("update-later").click();
    await page.getByTestId("update-dialog").waitFor({ state: "detached" });

    // Nothing is remembered: the next start shows it again; a click outside dismisses it.
    await reloadAndCheck({ theme: "light", language: "en" });
    await page.getByTestId("update-dialog").waitFor({ timeout: 20_000 });
    expect(await page.getByTestId("update-notes").innerText()).toContain("Faster deep scans");
    await page.mouse.click(8, 8);
    await page.getByTestId("update-dialog").waitFor({ state: "detached" });
    expect(problems).toEqual([]);
  });

  it.each([
    ["an older version", { ...NEWER, version: "0.0.9" }],
    ["the same version", { ...NEWER, version: "0.1.0" }],
    ["a download on another host", { ...NEWER, downloadUrl: "https://downloads.example.org/k.deb" }],
    ["a plain-http download", { ...NEWER, downloadUrl: "http://127.0.0.1/k.deb" }],
  ])("shows nothing for %s", async (_name, doc) => {
    feed.set(doc);
    await reloadAndCheck({ theme: "light", language: "en" });
    await h.page.waitForTimeout(500);
    expect(await h.page.getByTestId("update-dialog").count()).toBe(0);
  });

  it("shows About with the version, in every look", async () => {
    const { page } = h;
    feed.set(null);
    for (const { theme, lang } of LOOKS) {
      await reloadWith(page, { theme, language: lang });
      await page.getByTestId("open-about").click();
      const about = page.getByTestId("about-dialog");
      await about.waitFor();
      // About speaks the chosen language too.
      expect(await about.innerText()).toContain(lang === "it" ? "Versione 0.1.0" : "Version 0.1.0");
      await screenshot(page, `about-${theme}-${lang}`);
      await about.getByRole("button", { name: lang === "it" ? "Chiudi" : "Close" }).click();
      await about.waitFor({ state: "detached" });
    }
  });
});
