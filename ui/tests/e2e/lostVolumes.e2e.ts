// The lost-volumes tool on a real disk image attached read-only: the
// partition table, the search finding the FAT32 volume whose table entry
// was wiped, a scan of it that ends in the review step, and its existing
// files listed there and recovered byte for byte.
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { canMakeDiskImages, FAT32_START_SECTOR, makeLostVolumeDisk, type LoopDisk } from "./diskImage";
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
    await page.getByTestId("lost-disk").filter({ hasText: disk!.device }).click();
    await page.getByTestId("partition-row").first().waitFor({ timeout: 20_000 });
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
      expect(texts[0]).toContain("Ntfs");
      expect(texts.join("\n")).not.toContain(`0x${(FAT32_START_SECTOR * 512).toString(16).toUpperCase()}`);
      expect(texts.some((t) => /Fat16/.test(t) && /logical|logica/i.test(t))).toBe(true);
      await page.getByTestId("lost-find").click();
      await page.getByTestId("lost-volume-row").first().waitFor({ timeout: 60_000 });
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
    const fat32 = lines.findIndex((l) => l.includes("Fat32") && l.includes("0xB00000"));
    expect(fat32, lines.join(" | ")).toBeGreaterThanOrEqual(0);
    expect(lines[fat32]).toContain("36.0 MB");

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
      for (const f of files) await row(f.name).getByRole("checkbox").check();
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
});
