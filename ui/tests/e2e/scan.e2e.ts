// The scan screen against the real back end on a loop disk: a quick scan
// that ends on the review, a slowed deep scan watched live and stopped, and
// no second scan while one runs.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachFixtureDisk, isRoot, type LoopDisk } from "./fixtures/disk";
import { commandBuilt, enterApp, shootAll, startScan, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";

const counter = (h: Harness, id: string) => h.page.getByTestId(id).locator("[data-value]").textContent();

describe.skipIf(!isRoot())("scan screen on a loop disk", () => {
  let disk: LoopDisk;
  let h: Harness;
  let ready = false; // the disk commands answer
  beforeAll(async () => {
    disk = attachFixtureDisk();
    h = await startHarness();
    ready = await commandBuilt(h, "list_disks");
    if (ready) await enterApp(h);
  });
  afterAll(async () => {
    await h?.close();
    disk?.close();
  });

  async function chooseNtfs(deep: boolean) {
    const { page } = h;
    await page.getByTestId("step-select").click();
    await startScan(page, disk.dev, disk.ntfs, deep);
  }

  it("runs a quick scan with live counters and ends on the review step", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    await chooseNtfs(false);
    const main = page.getByTestId("main-area");
    await expect.poll(() => main.getAttribute("data-step"), { timeout: 60_000 }).toBe("review");
    // The review holds what the scan found, deleted files included.
    await expect.poll(() => main.textContent(), { timeout: 20_000 }).toContain("holiday.jpg");
    expect(await main.textContent()).toContain("contract.pdf");
    // The finished scan's counters stay on its (hidden) screen.
    const screen = page.getByTestId("scan-screen");
    expect(await screen.getAttribute("data-state")).toBe("done");
    // Eight files were deleted on the volume.
    expect(Number((await counter(h, "counter-candidates"))?.replace(/\D/g, ""))).toBeGreaterThanOrEqual(8);
    expect(await page.getByTestId("scan-percent").textContent()).toBe("100%");
    // "Scan" leads to the review once results exist.
    await page.getByTestId("step-scan").click();
    expect(await main.getAttribute("data-step")).toBe("review");
    // A scan that ran to its end says nothing of a stop.
    expect(await page.getByTestId("scan-stopped-note").count()).toBe(0);
    await shootAll(h, "review-after-quick-scan");
  });

  it("follows a deep scan slowed to 1 MB/s live, refuses a second scan meanwhile, and stops on request", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    expect(await h.call("set_scan_speed_limit", { mbPerSec: 1 })).toEqual({ ok: null });
    await chooseNtfs(true);
    const screen = page.getByTestId("scan-screen");
    await expect.poll(() => screen.getAttribute("data-state")).toBe("running");
    const deepPill = page.getByTestId("scan-phases").locator('[data-state="active"]');
    await expect.poll(() => deepPill.textContent(), { timeout: 60_000 }).toContain("3 · Deep scan");
    // Live counters: the scanned amount grows while the scan runs.
    const first = await counter(h, "counter-scanned");
    await expect.poll(() => counter(h, "counter-scanned"), { timeout: 20_000 }).not.toBe(first);
    expect(await counter(h, "counter-speed")).toMatch(/^\d+\.\d MB\/s$/);

    // While it runs, nothing can start another scan.
    expect(await page.getByTestId("step-select").isDisabled()).toBe(true);
    await page.getByTestId("tool-lost").click();
    await expect.poll(() => page.getByTestId("main-area").getAttribute("data-tool")).toBe("lost");
    expect(await screen.isVisible()).toBe(false);
    await page.getByTestId("step-scan").click(); // back to the scan, its counters intact
    await expect.poll(() => screen.isVisible()).toBe(true);
    expect(await screen.getAttribute("data-state")).toBe("running");

    // The first finds reach the category panel and its treemap.
    await waitOnScreen(page.getByTestId("treemap"), "the found-types treemap");
    for (const kind of ["image", "document", "other"])
      await waitOnScreen(page.locator(`[data-testid="found-type"][data-kind="${kind}"]`), `the found-types tile of ${kind}`);
    await page.waitForTimeout(500);
    await shootAll(h, "scan-running");

    await page.getByTestId("scan-stop").click();
    const main = page.getByTestId("main-area");
    await expect.poll(() => main.getAttribute("data-step"), { timeout: 60_000 }).toBe("review");
    expect(await screen.getAttribute("data-state")).toBe("done");
    expect(await page.getByTestId("step-select").isEnabled()).toBe(true);
    // The review's head says the list is that of a stopped scan.
    const note = page.getByTestId("scan-stopped-note");
    await waitOnScreen(note, "the stopped-scan note in the review head");
    expect(await note.textContent()).toContain("Scan stopped before its end");
    await shootAll(h, "review-after-stop", note);
    expect(await h.call("set_scan_speed_limit", { mbPerSec: 80 })).toEqual({ ok: null });
  });

  it("logs no errors and breaks no policy", ({ skip }) => {
    if (!ready) skip();
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
