// Disks that come and go while the source selection is shown: a small FAT
// image attached as a loop device appears without Refresh, and goes again
// when it is detached.  Screenshots of the screen with it, both themes.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { isRoot } from "./fixtures/disk";
import { commandBuilt, enterApp, unexpectedErrors } from "./flows";
import { startHarness, type Harness } from "./harness";
import { shootBothThemes } from "./themeShots";
import { missingTool, runTool } from "./tools";

const why = !isRoot() ? "needs root (loop devices)" : missingTool(["losetup", "mkfs.fat", "truncate"]) ?? "";
if (why) console.warn(`disk poll flow skipped: ${why}`);

describe.skipIf(why !== "")("disks attached while the source selection is shown", () => {
  let h: Harness;
  let dir = "";
  let dev = "";
  let ready = false;
  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "kd-e2e-poll-"));
    h = await startHarness();
    ready = await commandBuilt(h, "list_disks");
    if (ready) await enterApp(h);
  });
  afterAll(async () => {
    await h?.close();
    if (dev) runTool("losetup", ["-d", dev]);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("shows an attached disk and drops a detached one without Refresh", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    await page.getByTestId("select-screen").waitFor();
    await expect.poll(() => page.getByTestId("loading-disks").count(), { timeout: 20_000 }).toBe(0);
    const img = join(dir, "card.img");
    runTool("truncate", ["-s", "8M", img]);
    runTool("mkfs.fat", ["-F", "12", "-n", "POLLCARD", img]);
    dev = runTool("losetup", ["-f", "--show", "-r", img]).toString().trim();
    const card = page.locator(`[data-testid="disk-card"][data-device="${dev}"]`);
    await card.waitFor({ timeout: 10_000 });
    await card.scrollIntoViewIfNeeded();
    await shootBothThemes(h, "select-disk-appeared");
    runTool("losetup", ["-d", dev]);
    dev = "";
    await card.waitFor({ state: "detached", timeout: 10_000 });
  });

  it("logs no errors and breaks no policy", ({ skip }) => {
    if (!ready) skip();
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
