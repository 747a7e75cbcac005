// The source selection and the disk details against the real back end, on
// a real disk image attached as a loop device.
import { chmodSync, chownSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { attachFixtureDisk, isRoot, type LoopDisk } from "./fixtures/disk";
import { commandBuilt, enterApp, expectOnScreen, shootAll, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";

describe.skipIf(!isRoot())("source selection on a loop disk", () => {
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

  it("lists the disk with its volumes and no elevation warning for root", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    const card = page.locator(`[data-testid="disk-card"][data-device="${disk.dev}"]`);
    await card.waitFor({ timeout: 30_000 });
    const tiles = card.getByTestId("volume-tile");
    await expect.poll(() => tiles.count()).toBe(4); // its three volumes, then the whole disk
    const ntfs = card.locator(`[data-volume="${disk.ntfs}"]`);
    await expect.poll(() => ntfs.textContent()).toContain("NTFS");
    expect(await card.locator(`[data-volume="${disk.fat}"]`).textContent()).toContain("FAT32");
    const raw = card.locator(`[data-volume="${disk.raw}"]`);
    // Nothing the scanners read: still a source, for a deep scan.
    expect(await raw.textContent()).toContain("Unsupported file system · deep scan only");
    expect(await raw.getByTestId("volume-choose").isEnabled()).toBe(true);
    const whole = card.locator(`[data-testid="volume-tile"][data-whole-disk="true"]`);
    expect(await whole.getAttribute("data-volume")).toBe(disk.dev);
    expect(await whole.textContent()).toMatch(/^Whole disk.*\d+(\.\d)? MB · deep scan only$/);
    expect(await page.getByTestId("elevation-warning").count()).toBe(0);

    // Two supported volumes: choosing the disk chooses none, a tile does.
    await card.getByTestId("disk-choose").click();
    expect(await page.getByTestId("start-scan").isDisabled()).toBe(true);
    expect(await card.getByTestId("deep-toggle").isDisabled()).toBe(true);
    await ntfs.getByTestId("volume-choose").click();
    expect(await page.getByTestId("start-scan").isEnabled()).toBe(true);
    await card.getByTestId("deep-toggle").check();
    await expect.poll(() => card.textContent()).toContain("This can take several hours");
    await page.getByTestId("main-area").evaluate((m) => m.scrollTo(0, 0));
    await shootAll(h, "select");
    await shootAll(h, "select-chosen", card);

    // The deep scan asks first; Cancel leaves everything as it was.
    await page.getByTestId("start-scan").click();
    const confirm = page.getByTestId("deep-confirm");
    await confirm.waitFor();
    expect(await confirm.textContent()).toContain("24.0 MB.");
    await shootAll(h, "select-deep-confirm");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    expect(await page.getByTestId("main-area").getAttribute("data-step")).toBe("select");

    // The volume nothing recognises: the deep scan is offered, and says why.
    await raw.getByTestId("volume-choose").click();
    expect(await card.getByTestId("deep-toggle").isEnabled()).toBe(true);
    const line = card.getByTestId("deep-no-filesystem");
    await expectOnScreen(line, "the line that no file system was recognised");
    expect(await line.textContent()).toContain("No file system was recognised here");
    await shootAll(h, "select-raw-volume", card);
  });

  it("opens the disk details with the partition table, the volumes and health", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    const card = page.locator(`[data-testid="disk-card"][data-device="${disk.dev}"]`);
    await card.locator(`[data-volume="${disk.fat}"]`).getByRole("button", { name: "Volume details" }).click();
    const dialog = page.getByTestId("disk-details-dialog");
    await dialog.waitFor();
    const rows = dialog.getByTestId("partitions-table").locator("tr");
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(3);
    const section = await dialog.getByTestId("partitions-section").textContent();
    expect(section).toContain("MBR");
    expect(await rows.nth(0).textContent()).toContain("NTFS");
    expect(await rows.nth(1).textContent()).toContain("FAT32");
    // The volume asked about is outlined: the FAT32 one, labelled CAMERA.
    expect(await dialog.locator('[data-testid="details-volume"][data-highlighted="true"]').textContent()).toContain(
      "CAMERA",
    );
    const health = dialog.getByTestId("health-section");
    await health.getByTestId("smart-panel").waitFor({ timeout: 20_000 });
    // A loop device has no SMART of its own: the panel says it is a disk
    // image, which has no health data, and names its bus in words.
    expect(await health.getByTestId("smart-panel").getAttribute("data-kind")).toBe("unavailable");
    const unavailable = health.getByTestId("smart-unavailable");
    expect(await unavailable.textContent()).toMatch(/^This is a disk image: .* A disk image has no health data/);
    expect(await health.getByTestId("smart-detail").textContent()).toBe("Interface: Virtual (file)");
    expect(await dialog.textContent()).not.toContain("FileBackedVirtual");
    expect(await dialog.textContent()).not.toContain("USB enclosures");
    // This disk's node, not one that merely starts the same (/dev/loop14 for /dev/loop1).
    expect(await dialog.textContent()).toMatch(new RegExp(`${disk.dev.replace(/[/.]/g, "\\$&")}(?![0-9p])`));
    await shootAll(h, "disk-details");
    // Where a person scrolls the dialog to its end, the health text is in view.
    await dialog.hover();
    await page.mouse.wheel(0, 5000);
    await waitOnScreen(unavailable, "the disk image's health text");
    await shootAll(h, "disk-details-health", unavailable);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // The same in Italian.
    await reloadWith(page, { language: "it" });
    await card.locator(`[data-volume="${disk.fat}"]`).getByRole("button", { name: "Dettagli del volume" }).click();
    await dialog.getByTestId("smart-unavailable").waitFor({ timeout: 20_000 });
    expect(await dialog.getByTestId("smart-unavailable").textContent()).toContain("Un’immagine disco non ha dati sullo stato di salute");
    expect(await dialog.getByTestId("smart-detail").textContent()).toBe("Interfaccia: Virtual (file)");
    await dialog.hover();
    await page.mouse.wheel(0, 5000);
    await waitOnScreen(dialog.getByTestId("smart-unavailable"), "the disk image's health text");
    await shootAll(h, "disk-details-health-it", dialog.getByTestId("smart-unavailable"));
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await reloadWith(page, { language: "en" });
  });

  it("logs no errors and breaks no policy", ({ skip }) => {
    if (!ready) skip();
    expect(unexpectedErrors(h)).toEqual([]);
  });
});

describe.skipIf(!isRoot())("source selection without root rights", () => {
  let h: Harness;
  let home: string;
  let ready = false; // the disk commands answer
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "kd-e2e-nobody-"));
    chmodSync(home, 0o700);
    chownSync(home, 65534, 65534);
    // No system bus here: neither udisks2 nor polkit (for the helper) answers.
    h = await startHarness({
      uid: 65534,
      gid: 65534,
      env: { HOME: home, XDG_CONFIG_HOME: join(home, ".config"), DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(home, "no-bus")}` },
    });
    ready = await commandBuilt(h, "requires_elevation");
    if (ready) await enterApp(h);
  });
  afterAll(async () => {
    await h?.close();
    rmSync(home, { recursive: true, force: true });
  });

  it("warns that root rights are needed, and what to do", async ({ skip }) => {
    if (!ready) skip();
    const warning = h.page.getByTestId("elevation-warning");
    await warning.waitFor({ timeout: 20_000 });
    // Seen without scrolling: inside the window.
    const box = await warning.boundingBox();
    const view = h.page.viewportSize();
    expect(box && view && box.y >= 0 && box.x >= 0 && box.y + box.height <= view.height && box.x + box.width <= view.width).toBe(true);
    const text = await warning.textContent();
    expect(text).toContain("Root rights are required to read raw disks");
    expect(text).toContain("sudo apt install udisks2");
    expect(text).toContain("sudo adduser $USER disk");
    await shootAll(h, "select-elevation");
  });

  it("opens a disk image only through udisks2, and says what to do without it", async ({ skip }) => {
    if (!ready) skip();
    const { page } = h;
    const image = join(home, "card.img");
    writeFileSync(image, Buffer.alloc(1 << 20));
    chownSync(image, 65534, 65534);
    const button = page.getByTestId("open-disk-image");
    const box = await button.boundingBox();
    const view = page.viewportSize();
    expect(box && view && box.y >= 0 && box.y + box.height <= view.height && box.x + box.width <= view.width).toBe(true);
    await h.queueFolderAnswers([image]);
    await button.click();
    const error = page.getByTestId("image-error");
    await error.waitFor({ timeout: 20_000 });
    expect(await error.textContent()).toBe(
      `platform error: cannot attach ${image}: udisks2 is not running; attach it read-only with: sudo losetup -f --show -r IMAGE`,
    );
    expect(await page.getByTestId("attached-image").count()).toBe(0);
    await shootAll(h, "select-open-image");
    // Cancelled: nothing happens, the last error goes.
    await h.queueFolderAnswers([null]);
    await button.click();
    await error.waitFor({ state: "detached" });
  });
});
