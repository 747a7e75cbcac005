// The review list's tools as a person uses them, checked where a person
// sees them (inside the list's box and the window, nothing scrolled by the
// test): the column heads sort the list and the order stays while the list
// changes; a click on a row shows the file's details; a filter that leaves
// nothing says so and offers to clear; the preview is titled with the
// file's name and the arrow keys go through the list.  Played-back scans
// (./playback.ts) for the lists, a real camera card and a real photo on a
// FAT image for the previews; screenshots in both themes, both languages
// and both window sizes.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachCameraCard, type CameraCard } from "./cameraCard";
import { isRoot } from "./fixtures/disk";
import { expectOnScreen, shootAll, SIZES, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { PLAYBACK_DEVICE, playScan, startPlayback, type Playback, type PlayedEntry } from "./playback";
import { missingTool } from "./tools";

// A small deterministic generator, so every run plays back the same list.
function generator(seed: number) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const SOURCES = ["NtfsMft", "NtfsMft", "NtfsIndex", "Carved"];

// n files of a camera's kind in a few folders, with two folders among them.
function cardEntries(n: number, seed = 7): PlayedEntry[] {
  const rnd = generator(seed);
  const out: PlayedEntry[] = [];
  for (let i = 0; i < n; i++) {
    const num = Math.floor(rnd() * 9000) + 1;
    const folder = ["\\DCIM\\100CANON", "\\DCIM\\101CANON", "\\Documents"][Math.floor(rnd() * 3)];
    const ext = folder === "\\Documents" ? ["PDF", "TXT", "DOCX"][i % 3] : "JPG";
    const name = `IMG_${num}_${i}.${ext}`;
    out.push({
      record_number: 64 + i,
      name,
      path: `${folder}\\${name}`,
      size: Math.floor(rnd() * 8_000_000) + 1,
      is_dir: false,
      deleted: true,
      created: null,
      modified: rnd() < 0.1 ? null : 1_600_000_000 + Math.floor(rnd() * 100_000_000),
      recoverability_score: Math.floor(rnd() * 101),
      source: SOURCES[i % SOURCES.length],
    });
  }
  for (const [k, name] of ["DCIM", "Documents"].entries()) {
    out.splice(5 + k * 40, 0, {
      record_number: 30 + k,
      name,
      path: `\\${name}`,
      size: 0,
      is_dir: true,
      deleted: true,
      created: null,
      modified: null,
      recoverability_score: 50,
      source: "NtfsMft",
    });
  }
  return out;
}

// The order the page is to show: folders first, then the column's order,
// equal entries in arrival order.
const natural = (a: string, b: string) => a.localeCompare(b, "en", { numeric: true, sensitivity: "base" });
const folderOf = (p: string) => p.slice(0, Math.max(0, p.lastIndexOf("\\")));
type Column = "name" | "folder" | "size" | "modified" | "score";
function expectedOrder(list: PlayedEntry[], column: Column, dir: "asc" | "desc"): PlayedEntry[] {
  const sign = dir === "asc" ? 1 : -1;
  const num = (e: PlayedEntry) =>
    column === "size" ? (e.is_dir ? 0 : e.size) : column === "modified" ? e.modified : e.recoverability_score;
  return list
    .map((e, i) => ({ e, i }))
    .sort((a, b) => {
      const dirs = Number(!a.e.is_dir) - Number(!b.e.is_dir);
      if (dirs) return dirs;
      let c = 0;
      if (column === "name") c = sign * natural(a.e.name, b.e.name);
      else if (column === "folder") c = sign * (natural(folderOf(a.e.path), folderOf(b.e.path)) || natural(a.e.name, b.e.name));
      else {
        const x = num(a.e), y = num(b.e);
        if (x === null && y === null) c = 0;
        else if (x === null) c = 1;
        else if (y === null) c = -1;
        else c = sign * (x - y);
      }
      return c || a.i - b.i;
    })
    .map((x) => x.e);
}

const count = (n: number) => new Intl.NumberFormat("en-US").format(n);
const nextFrames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const rowAt = (page: Page, pos: number) => page.locator(`[data-testid="file-row"][aria-posinset="${pos}"]`);
const scrollBox = (page: Page) => page.getByTestId("file-list").getByRole("list");

// The rows that fit in the list's box, from its top: each on screen, with
// the names of `want` in order.
async function firstRowsAre(page: Page, want: PlayedEntry[], what: string) {
  const box = await scrollBox(page).evaluate((el) => el.clientHeight);
  const fit = Math.min(want.length, Math.floor(box / 60));
  expect(fit, `${what}: no whole row fits`).toBeGreaterThan(0);
  for (let pos = 1; pos <= fit; pos++) {
    await expectOnScreen(rowAt(page, pos), `${what}: row ${pos}`);
    expect(await rowAt(page, pos).getAttribute("data-name"), `${what}: row ${pos}`).toBe(want[pos - 1].name);
  }
}

describe("the review list's column heads, details and empty filters", () => {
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

  const scan = (list: PlayedEntry[], settings?: { language: "en" | "it"; theme: string }) => playScan(h, play, list, settings);

  // A click on the head, where it is seen.
  async function sortBy(column: Column, expectDir: "asc" | "desc" | "none") {
    const head = h.page.getByTestId(`sort-${column}`);
    await expectOnScreen(head, `the ${column} column's head`);
    await head.click();
    await expect.poll(() => head.getAttribute("data-sort")).toBe(expectDir);
    await nextFrames(h.page);
  }

  it("sorts by a click on each column head, at both window sizes", async () => {
    const { page } = h;
    const list = cardEntries(300);
    await scan(list);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await nextFrames(page);
      const at = `${size.width}×${size.height}`;
      for (const [column, first, second] of [
        ["name", "asc", "desc"],
        ["folder", "asc", "desc"],
        ["size", "desc", "asc"],
        ["modified", "desc", "asc"],
        ["score", "desc", "asc"],
      ] as const) {
        await sortBy(column, first);
        await firstRowsAre(page, expectedOrder(list, column, first), `${at}, by ${column} ${first}`);
        await sortBy(column, second);
        await firstRowsAre(page, expectedOrder(list, column, second), `${at}, by ${column} ${second}`);
        // The third click: the scan's order again.
        await sortBy(column, "none");
        await firstRowsAre(page, list, `${at}, ${column} cleared`);
      }
    }
    await page.setViewportSize(SIZES[0]);
  });

  it("keeps the order while a filter changes, scrolled or not, and for the next scan's list", async () => {
    const { page } = h;
    const list = cardEntries(300);
    await scan(list);
    await sortBy("size", "desc");
    const bySize = expectedOrder(list, "size", "desc");
    // Scrolled down, then filtered: the first match of the order is at the top.
    await scrollBox(page).evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await page.getByPlaceholder("Search recovered files by name or path…").fill("100CANON");
    const matches = bySize.filter((e) => e.path.toLowerCase().includes("100canon") || e.name.toLowerCase().includes("100canon"));
    await expect.poll(() => page.getByTestId("filter-count").textContent()).toBe(`${count(matches.length)} of ${count(300)} match`);
    await nextFrames(page);
    await firstRowsAre(page, matches, "sorted by size, filtered");
    expect(await page.getByTestId("sort-size").getAttribute("data-sort")).toBe("desc");
    await page.getByRole("button", { name: "Images", exact: true }).click();
    await nextFrames(page);
    await firstRowsAre(page, matches.filter((e) => e.name.endsWith(".JPG")), "sorted by size, filtered, images only");

    // Another scan's entries arrive in the order chosen before.
    const next = cardEntries(120, 99);
    play.setEntries(next);
    await page.getByTestId("step-select").click();
    const card = page.locator(`[data-testid="disk-card"][data-device="${PLAYBACK_DEVICE}"]`);
    await card.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await expect.poll(() => rowAt(page, 1).getAttribute("aria-setsize"), { timeout: 60_000 }).toBe(String(next.length));
    await nextFrames(page);
    expect(await page.getByTestId("sort-size").getAttribute("data-sort")).toBe("desc");
    await firstRowsAre(page, expectedOrder(next, "size", "desc"), "the next scan, sorted by size");
  });

  it("shows a file's details on a click on its row, and the arrow keys go through the list", async () => {
    const { page } = h;
    const list = cardEntries(300);
    await scan(list);
    await sortBy("name", "asc");
    const byName = expectedOrder(list, "name", "asc");
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await nextFrames(page);
      const third = rowAt(page, 3);
      await waitOnScreen(third, "the third row");
      const e = byName[2];
      // A click on the row's size, away from its buttons.
      await third.getByTestId("file-size").click();
      const dialog = page.getByTestId("details-dialog");
      await waitOnScreen(dialog, "the details dialog");
      expect(await dialog.getByTestId("dialog-title").textContent()).toBe(e.name);
      const line = async (id: string) => {
        const l = dialog.getByTestId(id);
        await expectOnScreen(l, `the details' ${id}`);
        return l.textContent();
      };
      expect(await line("details-folder")).toBe(folderOf(e.path).replace(/\\/g, "/"));
      expect(await line("details-size")).toContain(`(${count(e.size)} bytes)`);
      expect(await line("details-score")).toContain(`${e.recoverability_score} of 100`);
      expect(await line("details-source")).toBe(e.source === "NtfsIndex" ? "Directory index" : e.source === "Carved" ? "Signature scan" : "MFT");
      expect(await line("details-where")).toBe(
        e.source === "Carved" ? `Bytes 0x${e.record_number.toString(16).toUpperCase()}–0x${(e.record_number + e.size - 1).toString(16).toUpperCase()} of the volume` : e.source === "NtfsIndex" ? `MFT record ${e.record_number}, named in its folder’s index only` : `MFT record ${e.record_number}`,
      );
      await line("details-modified");
      // The next entry, then back.
      await page.keyboard.press("ArrowDown");
      await expect.poll(() => dialog.getByTestId("dialog-title").textContent()).toBe(byName[3].name);
      await page.keyboard.press("ArrowLeft");
      await expect.poll(() => dialog.getByTestId("dialog-title").textContent()).toBe(e.name);
      // Ticked from the details, as from the row.
      await dialog.getByTestId("details-select").check();
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      expect(await third.getByRole("checkbox").isChecked()).toBe(true);
      await third.getByRole("checkbox").uncheck();
    }
    await page.setViewportSize(SIZES[0]);

    // Going down past the rows in view scrolls the list with the details.
    await rowAt(page, 1).getByTestId("file-name").click();
    const dialog = page.getByTestId("details-dialog");
    await waitOnScreen(dialog, "the details dialog");
    const fit = Math.floor((await scrollBox(page).evaluate((el) => el.clientHeight)) / 60);
    for (let i = 0; i < fit + 3; i++) await page.keyboard.press("ArrowRight");
    await expect.poll(() => dialog.getByTestId("dialog-title").textContent()).toBe(byName[fit + 3].name);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await expectOnScreen(page.locator(`[data-testid="file-row"][data-name="${byName[fit + 3].name}"]`), "the row the details ended on");
  });

  it("says that nothing matches the filters, and clears them", async () => {
    const { page } = h;
    const list = cardEntries(300);
    await scan(list);
    for (const [what, apply] of [
      ["a search", () => page.getByPlaceholder("Search recovered files by name or path…").fill("no-such-name")],
      // (a size bound keeps folders, a date drops whatever has no time)
      ["a date", () => page.getByLabel("Modified from").fill("2099-01-01")],
    ] as const) {
      await apply();
      const empty = page.getByTestId("file-list-empty");
      await waitOnScreen(empty, `the empty list after ${what}`);
      expect(await empty.getAttribute("data-filtered")).toBe("true");
      expect(await empty.textContent()).toContain("No files match the filters.");
      expect(await empty.textContent()).not.toContain("No deleted files found.");
      expect(await page.getByTestId("filter-count").textContent()).toBe(`0 of ${count(300)} match`);
      const clear = page.getByTestId("clear-filters");
      await expectOnScreen(clear, "Clear filters");
      await clear.click();
      await waitOnScreen(rowAt(page, 1), `the first row after clearing ${what}`);
      expect(await page.getByTestId("filter-count").textContent()).toBe(`${count(300)} total`);
      expect(await page.getByPlaceholder("Search recovered files by name or path…").inputValue()).toBe("");
    }
    // A scan that found nothing still says so.
    await scan([]);
    const empty = page.getByTestId("file-list-empty");
    await waitOnScreen(empty, "the empty list of a scan that found nothing");
    expect(await empty.textContent()).toContain("No deleted files found.");
  });

  it("sorts 200,000 entries and keeps them sorted through a search", async () => {
    const { page } = h;
    const list = cardEntries(200_000, 3);
    await scan(list);
    await sortBy("score", "desc");
    await firstRowsAre(page, expectedOrder(list, "score", "desc"), "200,000 entries by score");
    await page.getByPlaceholder("Search recovered files by name or path…").fill("IMG_77");
    const matches = expectedOrder(list, "score", "desc").filter((e) => e.name.toLowerCase().includes("img_77"));
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 20_000 }).toBe(`${count(matches.length)} of ${count(200_000)} match`);
    await nextFrames(page);
    await firstRowsAre(page, matches, "200,000 entries by score, searched");
  });

  it("looks right in both themes, both languages and both sizes", async () => {
    const { page } = h;
    for (const language of ["en", "it"] as const) {
      await scan(cardEntries(300), { language, theme: "light" });
      await sortBy("modified", "desc");
      await shootAll(h, `review-sorted-${language}`);
      await rowAt(page, 4).getByTestId("file-size").click(); // a file (the folders lead)
      await waitOnScreen(page.getByTestId("details-dialog"), "the details dialog");
      await shootAll(h, `review-details-${language}`);
      await page.keyboard.press("Escape");
      await page.getByTestId("details-dialog").waitFor({ state: "detached" });
      await page.getByLabel(language === "en" ? "Modified from" : "Modificati dal").fill("2099-01-01");
      await waitOnScreen(page.getByTestId("file-list-empty"), "the empty list");
      expect(await page.getByTestId("file-list-empty").textContent()).toContain(
        language === "en" ? "No files match the filters." : "Nessun file corrisponde ai filtri.",
      );
      await shootAll(h, `review-no-match-${language}`);
    }
  });

  it("ran without console errors", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});

// Previews through the real back end: a camera card whose 300 photos were
// deleted, and one large photo on a FAT image.
const cardWhy = !isRoot()
  ? "needs root (loop devices)"
  : (missingTool(["losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "mdel", "cjpeg", "python3"]) ?? "");
// (the large photo's card: tests/e2e/fixtures/make_photo_card.sh)
describe.skipIf(cardWhy !== "")("previews of deleted photos", () => {
  let h: Harness;
  let card: CameraCard;
  let work = "";
  let photoDev = "";

  beforeAll(async () => {
    card = attachCameraCard(300);
    // A 4000 × 3000 photo and three small ones on a FAT16 image, deleted.
    work = mkdtempSync(join(tmpdir(), "kd-bigphoto-"));
    const img = join(work, "fat.img");
    execFileSync(resolve(__dirname, "fixtures/make_photo_card.sh"), [img, "4000", "3000"], { stdio: "ignore", timeout: 300_000 });
    photoDev = execFileSync("losetup", ["-f", "--show", "-r", img], { encoding: "utf8", timeout: 30_000 }).trim();
    h = await startHarness();
  }, 300_000);
  afterAll(async () => {
    await h?.close();
    card?.close();
    if (photoDev) spawnSync("losetup", ["-d", photoDev], { timeout: 30_000 });
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function scanVolume(dev: string, volume: string | null, settings: Record<string, unknown>) {
    const { page } = h;
    await page.setViewportSize(SIZES[0]);
    await reloadWith(page, settings);
    const disk = page.locator(`[data-testid="disk-card"][data-device="${dev}"]`);
    await disk.waitFor({ timeout: 30_000 });
    if (volume) await disk.locator(`[data-volume="${volume}"]`).getByTestId("volume-choose").click();
    else await disk.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
  }

  it("titles the preview with the photo's name and goes through the photos with the arrow keys", async () => {
    const { page } = h;
    for (const language of ["en", "it"] as const) {
      await scanVolume(card.dev, card.volume, { language, theme: "light" });
      await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 60_000 }).toMatch(/^300 /);
      await clickHead(h.page, "name");
      const names = await Promise.all([1, 2, 3, 4].map((p) => rowAt(page, p).getAttribute("data-name")));
      const photo = /^.MG_\d{4}\.JPG$/;
      // The photos in the order shown (a folder may lead).
      const photos = names.filter((n): n is string => photo.test(n ?? ""));
      const first = page.locator(`[data-testid="file-row"][data-name="${photos[0]}"]`);
      await waitOnScreen(first, "the first photo's row");
      const eye = first.getByRole("button", { name: language === "en" ? "Open preview" : "Apri anteprima" });
      await expectOnScreen(eye, "the first photo's preview button");
      await eye.click();
      const dialog = page.getByTestId("preview-dialog");
      await waitOnScreen(dialog, "the preview");
      const title = dialog.getByTestId("dialog-title");
      await expectOnScreen(title, "the preview's title");
      expect(await title.textContent()).toBe(photos[0]);
      const img = dialog.locator('[data-kind="image"] img');
      await img.waitFor({ timeout: 30_000 });
      await waitOnScreen(img, "the photo in the preview");
      expect(await img.evaluate((el) => (el as HTMLImageElement).naturalWidth)).toBeGreaterThan(0);
      await page.keyboard.press("ArrowRight");
      await expect.poll(() => title.textContent()).toBe(photos[1]);
      await dialog.locator('[data-kind="image"] img').waitFor({ timeout: 30_000 });
      await expect.poll(() => img.getAttribute("alt")).toBe(photos[1]);
      await page.keyboard.press("ArrowLeft");
      await expect.poll(() => title.textContent()).toBe(photos[0]);
      await shootAll(h, `preview-photo-${language}`);
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });

      // The photo's details say its clusters.
      await first.getByTestId("file-name").click();
      const details = page.getByTestId("details-dialog");
      await waitOnScreen(details, "the photo's details");
      expect(await details.getByTestId("details-where").textContent()).toMatch(
        language === "en" ? /^Clusters [\d,]+–[\d,]+, one after another from the first$/ : /^Cluster [\d.]+–[\d.]+, uno dopo l’altro dal primo$/,
      );
      expect(await details.getByTestId("details-source").textContent()).toBe(language === "en" ? "FAT directory" : "Cartella FAT");
      await page.keyboard.press("Escape");
      await details.waitFor({ state: "detached" });
    }
  });

  it("sends a large photo scaled to the dialog", async () => {
    const { page } = h;
    await scanVolume(photoDev, null, { language: "en", theme: "dark" });
    const row = page.locator('[data-testid="file-row"][data-name$="ARBOUR.JPG"]');
    await waitOnScreen(row, "the photo's row");
    const asked = page.waitForRequest((r) => r.url().endsWith("/invoke") && (r.postData() ?? "").includes('"get_file_preview"'));
    await row.getByRole("button", { name: "Open preview" }).click();
    const args = (JSON.parse((await asked).postData()!) as { args: { maxWidth: number; maxHeight: number } }).args;
    expect(args.maxWidth).toBe(864);
    expect(args.maxHeight).toBe(560);
    const img = page.getByTestId("preview-dialog").locator('[data-kind="image"] img');
    await img.waitFor({ timeout: 30_000 });
    await waitOnScreen(img, "the large photo");
    const [w, hgt] = await img.evaluate((el) => [(el as HTMLImageElement).naturalWidth, (el as HTMLImageElement).naturalHeight]);
    // 4000 × 3000 sent as 747 × 560: inside the box, in proportion.
    expect(w).toBeLessThanOrEqual(864);
    expect(hgt).toBeLessThanOrEqual(560);
    expect(Math.abs(w / hgt - 4 / 3)).toBeLessThan(0.01);
    expect(hgt).toBe(560);
    await shootAll(h, "preview-large-photo");
    await page.keyboard.press("Escape");
  });

  it("ran without console errors", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});

async function clickHead(page: Page, column: Column) {
  const head = page.getByTestId(`sort-${column}`);
  await expectOnScreen(head, `the ${column} column's head`);
  await head.click();
  await nextFrames(page);
}
