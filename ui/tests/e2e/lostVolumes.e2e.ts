// The lost-volumes tool on a real disk image attached read-only: the
// partition table, the search finding the FAT32 volume whose table entry
// was wiped, a scan of it that ends in the review step, and its existing
// files listed there and recovered byte for byte.
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { canMakeDiskImages, FAT32_START_SECTOR, makeLostVolumeDisk, makeMixedDisk, MIXED_EXFAT_SECTOR, MIXED_TOOLS, type LoopDisk } from "./diskImage";
import { expectOnScreen, waitOnScreen } from "./flows";
import { missingTool } from "./tools";
import { startHarness, type Harness } from "./harness";
import { LOOKS, reloadWith, screenshot, watchConsole } from "./looks";

const noImages = canMakeDiskImages();

describe.skipIf(noImages !== null)("lost volumes on a disk image", () => {
  let disk: LoopDisk | undefined;
  let h: Harness;
  let problems: string[] = [];

  beforeAll(async () => {
    disk = makeLostVolumeDisk();
    h = await startHarness();
    problems = watchConsole(h.page);
  });
  afterAll(async () => {
    await h?.close();
    disk?.detach();
  });

  const openDisk = async () => {
    const { page } = h;
    await page.getByTestId("tool-lost").click();
    await page.getByTestId("lost-volumes-tool").waitFor();
    // Exactly this disk: a text match for /dev/loop1 would also take /dev/loop14.
    const choice = page.locator(`[data-testid="lost-disk"][data-device="${disk!.device}"]`);
    await waitOnScreen(choice, "the disk in the lost-volumes tool's list");
    await choice.click();
    await waitOnScreen(page.getByTestId("partition-row").first(), "the partition table's first row");
  };

  it("lists the partition table that is left, in every look", async () => {
    const { page } = h;
    for (const { theme, lang } of LOOKS) {
      await reloadWith(page, { theme, language: lang });
      await openDisk();
      const rows = page.getByTestId("partition-row");
      // The NTFS primary and the logical FAT16; the FAT32 entry is gone.
      await expect.poll(() => rows.count()).toBe(2);
      const texts = await rows.allInnerTexts();
      expect(texts[0]).toContain("0x100000");
      expect(texts[0]).toContain("NTFS");
      expect(texts.join("\n")).not.toContain(`0x${(FAT32_START_SECTOR * 512).toString(16).toUpperCase()}`);
      expect(texts.some((t) => /FAT16/.test(t) && /logical|logica/i.test(t))).toBe(true);
      await page.getByTestId("lost-find").click();
      await waitOnScreen(page.getByTestId("lost-volume-row").first(), "the first lost-volume candidate", 60_000);
      await screenshot(page, `lost-volumes-${theme}-${lang}`);
    }
    await page.setViewportSize({ width: 960, height: 640 });
    await screenshot(page, "lost-volumes-dark-it-960");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("finds the wiped FAT32 volume and scans it to the review step", async () => {
    const { page } = h;
    await reloadWith(page, { theme: "light", language: "en" });
    await openDisk();
    await page.getByTestId("lost-find").click();
    const found = page.getByTestId("lost-volume-row");
    await found.first().waitFor({ timeout: 60_000 });
    const lines = await found.allInnerTexts();
    const fat32 = lines.findIndex((l) => l.includes("FAT32") && l.includes("0xB00000"));
    expect(fat32, lines.join(" | ")).toBeGreaterThanOrEqual(0);
    expect(lines[fat32]).toContain("36.0 MB");

    await waitOnScreen(found.nth(fat32), "the lost FAT32 volume's row");
    await found.nth(fat32).getByRole("button").click();
    const main = page.getByTestId("main-area");
    await expect.poll(() => main.getAttribute("data-tool")).toBe("");
    await expect.poll(() => main.getAttribute("data-step"), { timeout: 90_000, interval: 250 }).toBe("review");
    await page.getByText(/OLIDAY/).first().waitFor({ timeout: 20_000 });
    await screenshot(page, "lost-volume-scan-review-light-en");
    expect(problems).toEqual([]);
  });

  it("lists the lost volume's existing files in the review and recovers them", async () => {
    const { page } = h;
    const files = disk!.fat32Files!;
    const row = (name: string) => page.locator(`[data-testid="file-row"][data-name="${name}"]`);
    for (const f of files) await row(f.name).waitFor({ timeout: 20_000 });
    expect(await page.getByTestId("existing-count").textContent()).toBe(
      `${files.length} of them are existing files of the lost volume`,
    );
    await screenshot(page, "lost-volume-existing-files-light-en");

    const out = mkdtempSync(join(tmpdir(), "kd-lost-out-"));
    try {
      mkdirSync(join(out, "to"));
      for (const f of files) {
        await waitOnScreen(row(f.name), `the row of ${f.name}`);
        await row(f.name).getByRole("checkbox").check();
      }
      const save = page.getByTestId("save-selected");
      await h.queueFolderAnswers([join(out, "to")]);
      await save.click();
      const status = page.getByTestId("recovery-status");
      await expect.poll(() => status.getAttribute("data-state"), { timeout: 60_000 }).toBe("done");
      expect(await status.textContent()).toBe(`Done: ${files.length} saved`);
      for (const f of files) {
        const got = createHash("sha256").update(readFileSync(join(out, "to", f.name))).digest("hex");
        expect(got, f.name).toBe(f.sha256);
      }
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
    expect(problems).toEqual([]);
  });

  it("brings the partition table into view once a disk is chosen in a small window", async () => {
    const { page } = h;
    await reloadWith(page, { theme: "light", language: "en" });
    await page.setViewportSize({ width: 960, height: 640 });
    try {
      await openDisk();
      // The partition table in view below the disk list, then the results.
      const bottom = (testId: string) => page.getByTestId(testId).first().evaluate((el) => el.getBoundingClientRect().bottom);
      await expect.poll(() => bottom("partition-table"), { timeout: 5_000 }).toBeLessThanOrEqual(640);
      await screenshot(page, "lost-volumes-chosen-light-en-960");
      await page.getByTestId("lost-find").click();
      await page.getByTestId("lost-volume-row").first().waitFor({ timeout: 60_000 });
      await expect.poll(() => bottom("lost-volume-row"), { timeout: 5_000 }).toBeLessThanOrEqual(640);
      await screenshot(page, "lost-volumes-found-light-en-960");
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });

  // Needs the search's progress events and the candidates' marks from the
  // back end; skipped (and said so) where the back end gives neither.
  it("shows the search's progress and marks what the table still lists", async ({ skip }) => {
    const probe = await h.call("find_lost_volumes", { devicePath: disk!.device });
    const first = Array.isArray(probe.ok) ? (probe.ok[0] as Record<string, unknown> | undefined) : undefined;
    if (!first || !("inPartitionTable" in first)) {
      console.warn("skipped: the lost-volume search gives no partition-table marks");
      skip();
    }
    const { page } = h;
    for (const { theme, lang } of [LOOKS[0], LOOKS[3]]) {
      await reloadWith(page, { theme, language: lang });
      await openDisk();
      // The search held at 8 MB/s, so that its progress can be seen.
      expect((await h.call("set_scan_speed_limit", { mbPerSec: 8 })).err).toBeUndefined();
      try {
        await page.getByTestId("lost-find").click();
        const progress = page.getByTestId("lost-progress");
        await progress.waitFor({ timeout: 20_000 });
        await expect.poll(() => page.getByTestId("lost-progress-searched").textContent()).toMatch(/MB/);
        await page.getByTestId("lost-progress-left").waitFor({ timeout: 10_000 });
        await screenshot(page, `lost-volumes-progress-${theme}-${lang}`);
        await page.getByTestId("lost-volume-row").first().waitFor({ timeout: 120_000 });
      } finally {
        await h.call("set_scan_speed_limit", { mbPerSec: 80 });
      }
      const at = (offset: number) => page.locator(`[data-testid="lost-volume-row"][data-offset="${offset}"]`);
      // The NTFS volume is in the table, the FAT32 one is what was lost, and
      // the NTFS backup boot sector at the volume's end belongs to 0x100000.
      await at(0x100000).first().getByTestId("lost-in-table").waitFor();
      expect(await at(FAT32_START_SECTOR * 512).getAttribute("data-lost")).toBe("true");
      expect(await at(FAT32_START_SECTOR * 512).getByTestId("lost-in-table").count()).toBe(0);
      const backup = page.getByTestId("lost-backup-of");
      expect(await backup.count()).toBeGreaterThanOrEqual(1);
      expect(await backup.first().textContent()).toContain("0x100000");
      await screenshot(page, `lost-volumes-marks-${theme}-${lang}`);
    }
    expect(problems).toEqual([]);
  });
});

// Partitions no scan can read (ext4), and a volume whose boot sector claims
// more than its partition holds.
const mixedWhy = noImages ?? missingTool(MIXED_TOOLS);
describe.skipIf(mixedWhy !== null)("lost volumes on a disk of partitions not every scan reads", () => {
  let disk: LoopDisk | undefined;
  let h: Harness;
  let problems: string[] = [];

  beforeAll(async () => {
    disk = makeMixedDisk();
    h = await startHarness();
    problems = watchConsole(h.page);
  });
  afterAll(async () => {
    await h?.close();
    disk?.detach();
  });

  it("offers Scan only where a scan can run, and says where a volume claims more than its partition", async () => {
    const { page } = h;
    const claims = "Its boot sector claims 16.0 MB, more than the partition’s 8.0 MB";
    const claimsIt = "Il settore di avvio dichiara 16,0 MB, più dei 8,0 MB della partizione";
    for (const { theme, lang } of LOOKS) {
      await reloadWith(page, { theme, language: lang });
      await page.getByTestId("tool-lost").click();
      const choice = page.getByTestId("lost-disk").filter({ hasText: disk!.device });
      await waitOnScreen(choice, "the disk in the lost-volumes tool's list");
      await choice.click();
      const rows = page.getByTestId("partition-row");
      await waitOnScreen(rows.first(), "the partition table's first row");
      await expect.poll(() => rows.count()).toBe(2);
      // The ext4 partition: no Scan, and a word in its place.
      const ext4 = rows.nth(0);
      expect(await ext4.getByRole("button").count()).toBe(0);
      await expectOnScreen(ext4.getByTestId("lost-no-scan"), "the ext4 partition's no-scan mark");
      // The exFAT one: Scan, and what its boot sector claims.
      const exfat = rows.nth(1);
      await expectOnScreen(exfat.getByRole("button"), "the exFAT partition's Scan");
      await expectOnScreen(exfat.getByTestId("lost-claims-more"), "the exFAT partition's claim");
      expect(await exfat.getByTestId("lost-claims-more").textContent()).toBe(lang === "en" ? claims : claimsIt);
      // The search finds that volume at its partition, saying the same.
      await page.getByTestId("lost-find").click();
      const found = page.locator(`[data-testid="lost-volume-row"][data-offset="${MIXED_EXFAT_SECTOR * 512}"]`);
      await waitOnScreen(found, "the exFAT volume found by its boot sector", 60_000);
      expect(await page.getByTestId("lost-volume-row").count()).toBe(1);
      await expectOnScreen(found.getByTestId("lost-claims-more"), "the found volume's claim");
      expect(await found.getByTestId("lost-claims-more").textContent()).toBe(lang === "en" ? claims : claimsIt);
      await screenshot(page, `lost-volumes-claims-${theme}-${lang}`);
      await page.setViewportSize({ width: 960, height: 640 });
      await found.evaluate((el) => el.scrollIntoView({ block: "center" }));
      await screenshot(page, `lost-volumes-claims-${theme}-${lang}-960`);
      await page.setViewportSize({ width: 1280, height: 800 });
    }

    // A scan of the ext4 partition cannot be started; the exFAT one's can.
    await reloadWith(page, { theme: "light", language: "en" });
    await page.getByTestId("tool-lost").click();
    await page.getByTestId("lost-disk").filter({ hasText: disk!.device }).click();
    const exfat = page.getByTestId("partition-row").nth(1);
    await waitOnScreen(exfat, "the exFAT partition's row");
    await exfat.getByRole("button").click();
    const main = page.getByTestId("main-area");
    await expect.poll(() => main.getAttribute("data-tool")).toBe("");
    await expect.poll(() => main.getAttribute("data-step"), { timeout: 90_000, interval: 250 }).toMatch(/scan|review/);
    expect(problems).toEqual([]);
  });
});
