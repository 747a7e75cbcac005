// The review list as a person sees it: after a scan its first rows stand
// inside the list's box, in the window, without anything scrolled by the
// test; scrolled to its end, the last rows do; after a filter, the first
// match does.  The scans are played back (./playback.ts) so that lists of 1,
// 20, 300 and 200,000 entries cost no disk image; the page is the page as
// shipped, at both window sizes the program supports.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachCameraCard, type CameraCard } from "./cameraCard";
import { isRoot } from "./fixtures/disk";
import { expectOnScreen, placeOnScreen, SIZES, startScan, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith, screenshot } from "./looks";
import { playScan, startPlayback, type Playback, type PlayedEntry } from "./playback";
import { missingTool } from "./tools";

function entries(n: number): PlayedEntry[] {
  return Array.from({ length: n }, (_, i) => ({
    record_number: 64 + i,
    name: `file_${i}.jpg`,
    path: `\\Photos\\2026\\file_${i}.jpg`,
    size: 100_000 + i,
    is_dir: false,
    deleted: true,
    created: null,
    modified: 1_700_000_000 + i,
    recoverability_score: 90,
    source: "NtfsMft",
  }));
}

describe("the review list shows its rows inside its box", () => {
  let h: Harness;
  let play: Playback;

  beforeAll(async () => {
    h = await startHarness();
    play = await startPlayback(h);
  });
  afterAll(async () => {
    await h?.close();
    await play?.close();
  });

  const rowAt = (pos: number) => h.page.locator(`[data-testid="file-row"][aria-posinset="${pos}"]`);
  const scrollBox = () => h.page.getByTestId("file-list").getByRole("list");
  const nextFrames = () => h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

  const scan = (list: PlayedEntry[]) => playScan(h, play, list);

  // The rows from `from` on that fit in the list's box are all on screen,
  // each with its own entry's name, one after the other without a gap; the
  // list's first row stands at the top of the box and its last, once
  // shown, at the bottom.
  async function rowsFill(list: PlayedEntry[], from: number, what: string) {
    const [boxTop, boxBottom] = await scrollBox().evaluate((el) => {
      const top = el.getBoundingClientRect().top + el.clientTop;
      return [top, top + el.clientHeight];
    });
    const fit = Math.min(list.length - from + 1, Math.floor((boxBottom - boxTop) / 60));
    expect(fit, `${what}: the list's box holds no whole row (${boxBottom - boxTop} px)`).toBeGreaterThan(0);
    let above: number | null = null;
    for (let pos = from; pos < from + fit; pos++) {
      await expectOnScreen(rowAt(pos), `${what}: row ${pos}`);
      expect(await rowAt(pos).getAttribute("data-name")).toBe(list[pos - 1].name);
      const { box } = await placeOnScreen(rowAt(pos));
      if (above !== null) expect(Math.abs(box.top - above - 60), `${what}: row ${pos} at ${box.top}`).toBeLessThan(1);
      if (pos === 1) expect(Math.abs(box.top - boxTop), `${what}: the first row at ${box.top}`).toBeLessThan(1);
      if (pos === list.length && list.length * 60 > boxBottom - boxTop)
        expect(Math.abs(box.bottom - boxBottom), `${what}: the last row ends at ${box.bottom}`).toBeLessThan(1);
      above = box.top;
    }
  }

  for (const n of [1, 20, 300, 200_000]) {
    it(`${n} entries: the first rows after the scan, the last after scrolling, the first match after a filter`, async () => {
      const { page } = h;
      const list = entries(n);
      await scan(list);
      for (const size of SIZES) {
        const at = `${n} entries at ${size.width}×${size.height}`;
        await page.setViewportSize(size);
        await nextFrames();
        await expectOnScreen(scrollBox(), `${at}: the list`);
        await rowsFill(list, 1, at);
        if (n === 300) await screenshot(page, `review-list-top-${size.width}x${size.height}`);

        // Scrolled to its end, the last rows.
        await scrollBox().evaluate((el) => (el.scrollTop = el.scrollHeight));
        await nextFrames();
        const box = await scrollBox().evaluate((el) => el.clientHeight);
        await rowsFill(list, Math.max(1, n - Math.floor(box / 60) + 1), `${at}, scrolled to the end`);
        await expectOnScreen(rowAt(n), `${at}, scrolled to the end: the last row`);
        if (n === 300) await screenshot(page, `review-list-end-${size.width}x${size.height}`);
        await scrollBox().evaluate((el) => (el.scrollTop = 0));
        await nextFrames();
      }

      // A filter: the first entry that matches is the list's first row, on screen.
      const query = "file_2";
      const matches = list.filter((e) => e.name.includes(query));
      if (matches.length > 0) {
        await page.getByPlaceholder("Search recovered files by name or path…").fill(query);
        await expect
          .poll(() => page.getByTestId("filter-count").textContent(), { timeout: 20_000 })
          .toBe(`${new Intl.NumberFormat("en-US").format(matches.length)} of ${new Intl.NumberFormat("en-US").format(n)} match`);
        await nextFrames();
        await rowsFill(matches, 1, `${n} entries filtered by "${query}"`);
        if (n === 300) await screenshot(page, "review-list-filtered-1280x800");
      }
    });
  }

  it("leaves a scrolled list's rows in its box when a filter makes it shorter", async () => {
    const { page } = h;
    const list = entries(300);
    await scan(list);
    await scrollBox().evaluate((el) => (el.scrollTop = el.scrollHeight));
    await nextFrames();
    await page.getByPlaceholder("Search recovered files by name or path…").fill("file_29");
    const matches = list.filter((e) => e.name.includes("file_29"));
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 20_000 }).toBe(`${matches.length} of 300 match`);
    await nextFrames();
    await rowsFill(matches, 1, "filtered while scrolled to the end");
    // The rows past the box's end wait below it, in order, for the list to scroll.
    expect(await page.getByTestId("file-row").count()).toBe(matches.length);
    const boxBottom = await scrollBox().evaluate((el) => el.getBoundingClientRect().top + el.clientTop + el.clientHeight);
    for (let pos = 1; pos <= matches.length; pos++) {
      const p = await placeOnScreen(rowAt(pos));
      expect(p.whole || p.box.bottom > boxBottom, `row ${pos}`).toBe(true);
    }
  });

  it("ran without console errors", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});

// The same through the real back end: a quick scan of a camera card image
// whose folder of 300 photos was deleted, attached read-only.
const cardWhy = !isRoot() ? "needs root (loop devices)" : (missingTool(["losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "python3"]) ?? "");
describe.skipIf(cardWhy !== "")("the review list after a quick scan of a camera card", () => {
  let h: Harness;
  let card: CameraCard;

  beforeAll(async () => {
    card = attachCameraCard(300);
    h = await startHarness();
    await reloadWith(h.page, { language: "en", theme: "light" });
  });
  afterAll(async () => {
    await h?.close();
    card?.close();
  });

  it("shows the first photos right after the scan and the last ones at the list's end", async () => {
    const { page } = h;
    await startScan(page, card.dev, card.volume, false);
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 60_000 }).toBe("300 total");

    const list = page.getByTestId("file-list").getByRole("list");
    const rowAt = (pos: number) => page.locator(`[data-testid="file-row"][aria-posinset="${pos}"]`);
    const photo = /^.MG_\d{4}\.JPG$/;
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await list.evaluate((el) => (el.scrollTop = 0));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const fit = Math.floor((await list.evaluate((el) => el.clientHeight)) / 60);
      expect(fit).toBeGreaterThan(2);
      for (let pos = 1; pos <= fit; pos++) await expectOnScreen(rowAt(pos), `row ${pos} at ${size.width}×${size.height}`);
      const names = await Promise.all(Array.from({ length: fit }, (_, k) => rowAt(k + 1).getAttribute("data-name")));
      expect(names.filter((n) => photo.test(n ?? "")).length, names.join(", ")).toBeGreaterThanOrEqual(fit - 1); // the folder may lead
      await screenshot(page, `review-camera-card-${size.width}x${size.height}`);

      const total = Number(await rowAt(1).getAttribute("aria-setsize"));
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      for (let pos = total - fit + 1; pos <= total; pos++) await expectOnScreen(rowAt(pos), `row ${pos} of ${total} at the end`);
      expect(await rowAt(total).getAttribute("data-name")).toMatch(photo);
    }
    await page.setViewportSize(SIZES[0]);

    // A photo ticked where it is seen.
    await list.evaluate((el) => (el.scrollTop = 0));
    const third = rowAt(3);
    await waitOnScreen(third, "the third row");
    await third.getByRole("checkbox").check();
    expect(await third.getByRole("checkbox").isChecked()).toBe(true);
    expect(await page.getByTestId("save-selected").isEnabled()).toBe(true);
  });
});
