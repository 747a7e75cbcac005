// The quick scan of a camera card whose folder of 150 photos was deleted, as
// a person watches it: after the walk of its folders, the search of its free
// space for the deleted folder's later clusters is a step of its own, with
// the bytes read of the bytes to read, a rate no higher than the read-rate
// limit lets the card deliver, a time left that counts down, and tiles that
// count the photos found so far; at the end every photo is counted.  The
// search is slowed by the read-rate limit so that it can be watched (and
// looked at in both themes and both languages); the card is 96 MiB, so that
// its free space makes a search long enough to be a step of its own.
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachCameraCard, type CameraCard } from "./cameraCard";
import { isRoot } from "./fixtures/disk";
import { startScan, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { missingTool } from "./tools";

const LIMIT_MIB = 16;
const PHOTOS = 150;
const why = !isRoot() ? "needs root (loop devices)" : (missingTool(["losetup", "partx", "sfdisk", "mkfs.fat", "mcopy", "mdeltree", "cjpeg", "python3"]) ?? "");

describe.skipIf(why !== "")("the free-space search of a camera card's quick scan", () => {
  let h: Harness;
  let card: CameraCard;

  beforeAll(async () => {
    card = attachCameraCard(PHOTOS, { mib: 96 });
    h = await startHarness();
    await reloadWith(h.page, { language: "en", theme: "light" });
  });
  afterAll(async () => {
    await h?.call("set_scan_speed_limit", { mbPerSec: 80 });
    await h?.close();
    card?.close();
  });

  it("shows the search as its own step with what it read, its rate, the time left and the photos found so far", async () => {
    const { page } = h;
    const value = (id: string) => page.getByTestId(id).locator("[data-value]").textContent();
    const photos = async () => Number((await page.locator('[data-testid="found-type"][data-kind="image"]').textContent())?.match(/(\d+)\s*(files|file)/)?.[1] ?? NaN);
    const mb = (text: string) => {
      const m = /^([\d.,]+)\s*(KB|MB|GB)$/.exec(text.trim());
      if (!m) return NaN;
      return Number(m[1].replace(",", ".")) * { KB: 1e-3, MB: 1, GB: 1e3 }[m[2] as "KB" | "MB" | "GB"];
    };

    expect(await h.call("set_scan_speed_limit", { mbPerSec: LIMIT_MIB })).toEqual({ ok: null });
    await startScan(page, card.dev, card.volume, false);

    // The second step, named, after the walk's step.
    const pills = page.getByTestId("scan-phases");
    await expect.poll(() => pills.locator('[data-state="active"]').textContent(), { timeout: 30_000 }).toBe("2 · Free-space search");
    expect(await pills.locator('[data-state="done"]').textContent()).toBe("1 · File system scan");
    await waitOnScreen(page.getByTestId("scan-phase-line"), "the search's line");
    expect(await page.getByTestId("scan-phase-line").textContent()).toContain("Searching free space for deleted folders");

    // Bytes read of bytes to read: the whole is the card's free space.
    const readOf = async () => {
      const m = /^(.+) of (.+)$/.exec((await value("counter-scanned")) ?? "");
      return m ? { read: mb(m[1]), total: mb(m[2]) } : null;
    };
    await expect.poll(async () => (await readOf())?.read ?? 0, { timeout: 20_000 }).toBeGreaterThan(0);
    const first = (await readOf())!;
    expect(first.total).toBeGreaterThan(64);
    expect(first.total).toBeLessThan(101);

    // A rate once the step has read for a second or more, averaged over
    // its time so far: never more than it has read in all per second (a
    // rate over a near-zero interval would be); a time left that goes down.
    await expect.poll(async () => mb(((await value("counter-speed")) ?? "").replace("/s", "")), { timeout: 20_000 }).toBeGreaterThan(0);
    const rate = mb(((await value("counter-speed")) ?? "").replace("/s", ""));
    expect(rate).toBeLessThanOrEqual((await readOf())!.read * 1.05);
    await expect.poll(async () => /^\d/.test((await value("counter-eta")) ?? ""), { timeout: 20_000 }).toBe(true);
    const secondsOf = (t: string) => [...t.matchAll(/(\d+)\s*(h|m|s)/g)].reduce((s, m) => s + Number(m[1]) * { h: 3600, m: 60, s: 1 }[m[2] as "h" | "m" | "s"], 0);
    const left = secondsOf((await value("counter-eta")) ?? "");
    expect(left).toBeGreaterThan(0);
    await expect.poll(async () => secondsOf((await value("counter-eta")) ?? ""), { timeout: 10_000 }).toBeLessThan(left);
    expect((await readOf())!.read).toBeGreaterThan(first.read);

    // The photos the walk found are counted while the search goes on.
    const during = await photos();
    expect(during).toBeGreaterThan(0);
    expect(during).toBeLessThan(PHOTOS);
    await waitOnScreen(page.locator('[data-testid="found-type"][data-kind="image"]'), "the photos' tile");

    // Held almost still while it is looked at in both themes and languages
    // (a busy machine takes seconds for that), then let go to its end.
    expect(await h.call("set_scan_speed_limit", { mbPerSec: 1 })).toEqual({ ok: null });
    for (const theme of ["light", "dark"] as const) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await h.screenshot(`scan-free-space-search-en-${theme}`);
    }
    // The same step in Italian.
    await page.getByTestId("open-settings").click();
    await page.getByTestId("language-choice").getByRole("button", { name: "Italiano" }).click();
    await page.keyboard.press("Escape");
    await expect.poll(() => pills.locator('[data-state="active"]').textContent()).toBe("2 · Ricerca nello spazio libero");
    expect(await value("counter-scanned")).toMatch(/^.+ di .+$/);
    for (const theme of ["light", "dark"] as const) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await h.screenshot(`scan-free-space-search-it-${theme}`);
    }
    await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
    expect(await h.call("set_scan_speed_limit", { mbPerSec: LIMIT_MIB })).toEqual({ ok: null });

    // The end: every photo counted, the search done.
    await expect.poll(() => page.getByTestId("scan-screen").getAttribute("data-state"), { timeout: 30_000 }).toBe("done");
    expect(await photos()).toBe(PHOTOS);
    expect(await pills.locator('[data-state="done"]').count()).toBe(2);
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
