// A deep scan of a camera card with unreadable sectors through the real
// back end: the scan screen says, while it runs, how much of the disk could
// not be read, and the review head says it after; both where a person sees
// them without scrolling; the photos it carved whole are listed once, from
// their folder, marked as found by their signature too.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { isRoot } from "./fixtures/disk";
import { attachFaultyCard, faultyCardMissing, type FaultyCard } from "./faultyCard";
import { commandBuilt, shootAll, startScan, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { missingTool } from "./tools";

const MiB = 1024 * 1024;
const why = !isRoot()
  ? "needs root (loop devices, FUSE)"
  : (missingTool(["losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "cjpeg", "python3"]) ?? faultyCardMissing());

describe.skipIf(why !== "")("a deep scan of a disk with unreadable sectors", () => {
  let h: Harness;
  let card: FaultyCard;
  let ready = false;

  beforeAll(async () => {
    // A dead region of 2 MiB and ten scattered bad sectors in the card's free space.
    const bad = [{ offset: 40 * MiB, length: 2 * MiB }];
    for (let k = 0; k < 10; k++) bad.push({ offset: 50 * MiB + k * 917_504, length: 512 });
    card = await attachFaultyCard(40, bad);
    h = await startHarness();
    ready = await commandBuilt(h, "list_disks");
    if (ready) await reloadWith(h.page, { language: "en", theme: "light" });
  }, 300_000);
  afterAll(async () => {
    await h?.close();
    card?.close();
  });

  it("says how much could not be read on the scan screen and in the review head", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    // Slow enough to see the scan screen while the carve reads past the bad sectors.
    expect(await h.call("set_scan_speed_limit", { mbPerSec: 4 })).toEqual({ ok: null });
    await startScan(page, card.dev, card.volume, true);

    const onScan = page.getByTestId("scan-unreadable");
    await waitOnScreen(onScan, "the scan screen's unreadable notice", 90_000);
    expect(await onScan.textContent()).toMatch(/^\d[\d.,]* (B|KB|MB) of the disk could not be read, even sector by sector\./);
    expect(await page.getByTestId("scan-screen").getAttribute("data-state")).toBe("running");
    await shootAll(h, "scan-unreadable");

    expect(await h.call("set_scan_speed_limit", { mbPerSec: 2048 })).toEqual({ ok: null });
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    const inHead = page.getByTestId("review-unreadable");
    await waitOnScreen(inHead, "the review head's unreadable count");
    // 2 MiB and ten sectors: 2,102,272 bytes.
    expect(await inHead.textContent()).toBe("2.0 MB of the disk could not be read");
    await shootAll(h, "review-unreadable");

    // The photos the carve found whole are the deleted folder's own: each is
    // listed once, from its folder, marked as found by its signature too,
    // with no carved copy beside it.
    const search = page.getByPlaceholder("Search recovered files by name or path…");
    await search.fill("_MG_");
    const first = page.locator('[data-testid="file-row"][aria-posinset="1"]');
    await waitOnScreen(first, "the first photo");
    expect(await first.getAttribute("data-name")).toMatch(/^_MG_\d{4}\.JPG$/);
    expect(await first.textContent()).toContain("High · provisional");
    await waitOnScreen(first.getByTestId("signature-mark"), "the first photo's signature mark");
    await expect.poll(() => page.getByTestId("filter-count").textContent()).toMatch(/^40 of \d+ match$/);
    await search.fill("carved_");
    await expect.poll(() => page.locator('[data-testid="file-row"]').count()).toBe(0);
  });

  it("logs no errors and breaks no policy", ({ skip }) => {
    if (!ready) skip();
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
