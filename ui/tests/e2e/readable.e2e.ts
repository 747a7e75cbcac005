// Every main screen readable in every look: the journey (source, disk
// details, scan, review, the recovery outcome, both tools, settings, About)
// walked in English and in Italian on the flows' loop disk, each screen
// checked in the light, dark and midnight themes at 1280 × 800 and
// 960 × 640 with axe-core's colour-contrast rule and for text cut off by
// its box.  Screenshots of each (light and dark) go to the output folder.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachFixtureDisk, isRoot, type LoopDisk } from "./fixtures/disk";
import { commandBuilt, unexpectedErrors } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { checkLooks } from "./readable";

describe.skipIf(!isRoot())("every screen readable in every theme, language and size", () => {
  let disk: LoopDisk;
  let h: Harness;
  let ready = false;
  let out = "";
  beforeAll(async () => {
    disk = attachFixtureDisk();
    out = mkdtempSync(join(tmpdir(), "kd-e2e-readable-"));
    h = await startHarness();
    ready = await commandBuilt(h, "list_disks");
  });
  afterAll(async () => {
    await h?.close();
    disk?.close();
    if (out) rmSync(out, { recursive: true, force: true });
  });

  it.for(["en", "it"] as const)("walks the journey in %s", async (lang, { skip }) => {
    if (!ready) skip();
    const { page } = h;
    await reloadWith(page, { language: lang, theme: "light", warnSameVolume: false, defaultDestDir: "" });
    const problems: string[] = [];
    const look = async (name: string, focus?: string) => problems.push(...(await checkLooks(h, `readable-${lang}-${name}`, focus)));

    const card = page.locator(`[data-testid="disk-card"][data-device="${disk.dev}"]`);
    await card.waitFor({ timeout: 30_000 });
    await card.getByTestId("volume-tile").first().waitFor();
    await page.waitForTimeout(500);
    await look("select");
    await card.getByTestId("disk-choose").click();
    await card.locator(`[data-volume="${disk.ntfs}"]`).getByTestId("volume-choose").click();
    await look("select-chosen", `[data-testid="disk-card"][data-device="${disk.dev}"]`);

    await card.getByTestId("disk-details").click();
    const dialog = page.getByTestId("disk-details-dialog");
    await dialog.getByTestId("smart-panel").waitFor({ timeout: 20_000 });
    await look("disk-details");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    await page.getByTestId("file-row").first().waitFor();
    await look("review");

    // A recovery into a folder in which one request names a record that no
    // longer holds its file (as after the volume changed since the scan):
    // the back end fails that file, and the outcome says which and why.
    let failing = "";
    await page.route("**/invoke", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string; args?: { files?: { name: string; record_number: number }[] } };
      if (body.cmd !== "recover_files" || !body.args?.files?.length) return route.continue();
      const f = body.args.files[0];
      failing = f.name;
      f.record_number = 0x7fff_fff0;
      return route.continue({ postData: JSON.stringify(body) });
    });
    const dest = join(out, lang);
    mkdirSync(dest);
    await h.queueFolderAnswers([dest]);
    await page.getByTestId("save-all").click();
    await expect.poll(() => page.getByTestId("recovery-status").getAttribute("data-state"), { timeout: 60_000 }).toBe("done");
    await page.unroute("**/invoke");
    expect(failing).not.toBe("");
    expect(await page.getByTestId("recovery-status").getAttribute("data-tone")).toBe("amber");
    expect(await page.getByTestId("recovery-failed-part").evaluate((el) => el.getBoundingClientRect().width)).toBeGreaterThan(0);
    const note = page.getByTestId("recovery-failures").getByTestId("recovery-note");
    expect(await note.count()).toBe(1);
    expect(await note.getAttribute("data-name")).toMatch(new RegExp(`(^|/)${failing.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`));
    expect((await note.getByTestId("recovery-note-reason").textContent())?.trim()).not.toBe("");
    await look("review-recovered", '[data-testid="recovery-panel"]');

    await page.getByTestId("tool-lost").click();
    await page.locator(`[data-testid="lost-disk"]`).first().waitFor({ timeout: 20_000 });
    await look("lost");
    await page.locator(`[data-testid="lost-disk"][data-device="${disk.dev}"]`).click();
    await page.getByTestId("partition-row").first().waitFor({ timeout: 20_000 });
    await page.getByTestId("lost-find").click();
    await page.getByTestId("lost-volume-row").first().waitFor({ timeout: 60_000 });
    await look("lost-found", '[data-testid="partition-table"]');

    await page.getByTestId("tool-forensic").click();
    await page.getByTestId("forensic-volume").first().waitFor({ timeout: 20_000 });
    await page.locator(`[data-testid="forensic-volume"][data-volume-path="${disk.ntfs}"]`).click();
    await page.getByTestId("forensic-form").waitFor();
    await look("forensic");

    await page.getByTestId("open-settings").click();
    await page.getByTestId("settings-dialog").waitFor();
    await look("settings");
    await page.getByTestId("settings-close").click();
    await page.getByTestId("settings-dialog").waitFor({ state: "detached" });

    await page.getByTestId("open-about").click();
    await page.getByTestId("about-dialog").waitFor();
    await look("about");
    await page.keyboard.press("Escape");
    await page.getByTestId("about-dialog").waitFor({ state: "detached" });

    // A deep scan held at the lowest read rate, so that its screen can be
    // looked at while it runs; then stopped.
    await page.getByTestId("step-select").click();
    await card.getByTestId("disk-choose").click();
    await card.locator(`[data-volume="${disk.fat}"]`).getByTestId("volume-choose").click();
    await card.getByTestId("deep-toggle").check();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("deep-confirm").waitFor();
    await look("deep-confirm");
    expect((await h.call("set_scan_speed_limit", { mbPerSec: 1 })).err).toBeUndefined();
    await page.getByTestId("deep-confirm-start").click();
    await expect.poll(() => page.getByTestId("scan-screen").getAttribute("data-state")).toBe("running");
    await page.waitForTimeout(1500); // the first figures arrive
    await look("scan");
    await page.getByTestId("scan-stop").click();
    await expect.poll(() => page.getByTestId("scan-screen").getAttribute("data-state"), { timeout: 60_000 }).not.toBe("running");
    await h.call("set_scan_speed_limit", { mbPerSec: 80 });

    if (problems.length > 0) console.log(problems.join("\n"));
    expect(problems).toEqual([]);
  });

  it("logs no errors and breaks no policy", ({ skip }) => {
    if (!ready) skip();
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
