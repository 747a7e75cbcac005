// A camera card whose FAT32 boot sector was wiped: the source screen marks
// its volume as read from the backup boot sector, the quick scan lists the
// 40 deleted photos, the review head carries the same mark, and the photos
// come back under their folder equal to the ones written.
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachCameraCard, type CameraCard } from "./cameraCard";
import { isRoot } from "./fixtures/disk";
import { expectOnScreen, shootAll, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { missingTool } from "./tools";

const PHOTOS = 40;
const why = !isRoot()
  ? "needs root (loop devices)"
  : (missingTool(["losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "python3"]) ?? "");
const sha256 = (file: string) => createHash("sha256").update(readFileSync(file)).digest("hex");

describe.skipIf(why !== "")("a card whose boot sector is damaged", () => {
  let h: Harness;
  let card: CameraCard;
  let work: string;
  let originals: string;

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "kd-boot-backup-"));
    originals = join(work, "written");
    mkdirSync(originals);
    card = attachCameraCard(PHOTOS, { keepDir: originals, wipeBootSector: true });
    h = await startHarness();
    await reloadWith(h.page, { language: "en", theme: "light", warnSameVolume: true, defaultDestDir: "" });
  });
  afterAll(async () => {
    await h?.close();
    card?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("is marked on the source screen, scanned, marked in the review and recovered exactly", async () => {
    const { page } = h;
    const disk = page.locator(`[data-testid="disk-card"][data-device="${card.dev}"]`);
    await disk.waitFor({ timeout: 30_000 });
    const tile = disk.locator(`[data-testid="volume-tile"][data-volume="${card.volume}"]`);
    const mark = tile.getByTestId("boot-backup-mark");
    // Other disks may be listed first: the card is brought up as a person
    // scrolls to it, and its tile shows the mark without more scrolling.
    await disk.evaluate((el) => el.scrollIntoView({ block: "start" }));
    await waitOnScreen(mark, "the volume's backup boot sector mark");
    expect(await mark.textContent()).toBe("boot sector damaged: read from its backup");
    await shootAll(h, "source-boot-backup", tile);

    await tile.getByTestId("volume-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 60_000 }).toBe(`${PHOTOS} total`);
    const head = page.getByTestId("review-boot-backup");
    await expectOnScreen(head, "the review head's mark");
    expect(await head.textContent()).toBe("boot sector damaged: read from its backup");
    await shootAll(h, "review-boot-backup");

    await page.getByTestId("select-all").click();
    const out = join(work, "recovered");
    mkdirSync(out);
    await h.queueFolderAnswers([out]);
    await page.getByTestId("save-selected").click();
    const status = page.getByTestId("recovery-status");
    await expect.poll(() => status.getAttribute("data-state"), { timeout: 120_000 }).toBe("done");
    expect(await status.textContent()).toBe(`Done: ${PHOTOS} saved`);

    const written = readdirSync(originals).sort();
    expect(written).toHaveLength(PHOTOS);
    // A deleted short name loses its first letter (the folder's too): the
    // rest of each name and the folder tree are kept.
    expect(readdirSync(join(out, "DCIM"))).toEqual(["_00CANON"]);
    const folder = join(out, "DCIM", "_00CANON");
    const got = readdirSync(folder).sort();
    expect(got).toHaveLength(PHOTOS);
    for (let i = 0; i < PHOTOS; i++) {
      expect(got[i].slice(1), got[i]).toBe(written[i].slice(1));
      expect(sha256(join(folder, got[i])), got[i]).toBe(sha256(join(originals, written[i])));
    }
  });

  it("ran without console errors or policy violations", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
