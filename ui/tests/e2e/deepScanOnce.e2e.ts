// A deep scan of a camera card whose folder of photos was deleted lists each
// photo once: its directory entry, marked as also found by its signature,
// and no carved copy beside it.  The head, the filters and the scan
// screen's tiles count the photos, not twice as many.  The real back end
// through the test bridge, a small card attached read-only.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachCameraCard, type CameraCard } from "./cameraCard";
import { isRoot } from "./fixtures/disk";
import { expectOnScreen, SIZES, startScan, unexpectedErrors } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith, screenshot } from "./looks";
import { missingTool } from "./tools";

const PHOTOS = 24;
const why = !isRoot() ? "needs root (loop devices)" : (missingTool(["losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "python3"]) ?? "");

describe.skipIf(why !== "")("a deep scan lists each photo once", () => {
  let h: Harness;
  let card: CameraCard;

  beforeAll(async () => {
    card = attachCameraCard(PHOTOS);
    h = await startHarness();
    await reloadWith(h.page, { language: "en", theme: "light" });
  });
  afterAll(async () => {
    await h?.close();
    card?.close();
  });

  const rowAt = (pos: number) => h.page.locator(`[data-testid="file-row"][aria-posinset="${pos}"]`);
  const list = () => h.page.getByTestId("file-list").getByRole("list");
  const frames = () => h.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const photo = /^.MG_\d{4}\.JPG$/;

  // Every photo row the list's box shows carries the mark, inside the row,
  // the list's box and the window; gives how many rows were looked at.
  async function marksOnScreen(text: string, at: string): Promise<number> {
    await list().evaluate((el) => (el.scrollTop = 0));
    await frames();
    const fit = Math.floor((await list().evaluate((el) => el.clientHeight)) / 60);
    expect(fit, at).toBeGreaterThan(2);
    let photos = 0;
    for (let pos = 1; pos <= Math.min(fit, PHOTOS + 1); pos++) {
      const row = rowAt(pos);
      await expectOnScreen(row, `${at}: row ${pos}`);
      if (!photo.test((await row.getAttribute("data-name")) ?? "")) continue; // the deleted folder
      const mark = row.getByTestId("signature-mark");
      await expectOnScreen(mark, `${at}: the mark of row ${pos}`);
      expect(await mark.textContent()).toBe(text);
      const [r, m] = await Promise.all([row.boundingBox(), mark.boundingBox()]);
      expect(m && r && m.x >= r.x && m.x + m.width <= r.x + r.width && m.y >= r.y && m.y + m.height <= r.y + r.height, `${at}: mark inside row ${pos}`).toBe(true);
      photos++;
    }
    return photos;
  }

  it("shows N photos, not 2N, each marked, with head and filter counts of files", async () => {
    const { page } = h;
    await startScan(page, card.dev, card.volume, true);
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });

    // The head and the filter bar count the photos once; no carved copies.
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 60_000 }).toBe(`${PHOTOS} total`);
    expect(await page.getByTestId("candidate-count").textContent()).toBe(String(PHOTOS));
    expect(await page.getByTestId("count-carved").textContent()).toMatch(/^0\D/);
    expect(await page.getByTestId("count-fat").textContent()).toMatch(new RegExp(`^${PHOTOS}\\D`));
    const names = await page.getByTestId("file-row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-name") ?? ""));
    expect(names.filter((n) => n.startsWith("carved_")), "no carved copy among the rows drawn").toEqual([]);

    // The scan screen's counter and photo tile counted files too.
    const scanScreen = page.getByTestId("scan-screen");
    expect((await scanScreen.getByTestId("counter-candidates").locator("[data-value]").textContent())?.replace(/\D/g, "")).toBe(String(PHOTOS));
    expect(await scanScreen.locator('[data-testid="found-type"][data-kind="image"]').textContent()).toContain(`${PHOTOS} files`);

    // The images filter: every photo matches, once.
    await page.getByRole("group", { name: "File kind" }).getByRole("button", { name: "Images", exact: true }).click();
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 20_000 }).toBe(`${PHOTOS} of ${PHOTOS} match`);
    await page.getByRole("group", { name: "File kind" }).getByRole("button", { name: "All", exact: true }).click();
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 20_000 }).toBe(`${PHOTOS} total`);

    // The mark where a person looks, at both window sizes.
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const at = `${size.width}×${size.height}`;
      expect(await marksOnScreen("also found by its signature", at), at).toBeGreaterThan(1);
      await screenshot(page, `review-found-by-signature-${size.width}x${size.height}`);
    }

    // The details say it too.
    await page.setViewportSize(SIZES[0]);
    const first = (await rowAt(1).getAttribute("data-name"))?.match(photo) ? rowAt(1) : rowAt(2);
    await first.getByTestId("file-name").click();
    const source = page.getByTestId("details-source");
    await source.waitFor({ timeout: 10_000 });
    expect(await source.textContent()).toBe("FAT directory · also found by its signature");
    await page.keyboard.press("Escape");
    await source.waitFor({ state: "detached", timeout: 10_000 });

    // In Italian.
    await page.getByTestId("open-settings").click();
    await page.getByTestId("language-choice").getByRole("button", { name: "Italiano" }).click();
    await page.getByTestId("settings-close").click();
    await page.getByTestId("settings-dialog").waitFor({ state: "detached", timeout: 10_000 });
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 20_000 }).toBe(`${PHOTOS} in tutto`);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      const at = `${size.width}×${size.height} in Italian`;
      expect(await marksOnScreen("trovato anche dalla firma", at), at).toBeGreaterThan(1);
      await screenshot(page, `review-found-by-signature-it-${size.width}x${size.height}`);
    }
    await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
    await screenshot(page, "review-found-by-signature-it-dark-960x640");
    await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
    await page.setViewportSize(SIZES[0]);
  });

  it("ran without console errors", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
