// The review step and the recovery panel on a real NTFS image attached as a
// read-only loop device: scan it from the source selection, filter, preview
// an image and a text file, list and save an alternate stream, recover files
// and a folder, and check the copies on disk byte for byte.  Saving onto the
// scanned volume (its read-only FUSE mount) must ask first, for the recovery
// and for a stream alike.  Screenshots in both themes go to the harness's
// output folder (build/screenshots/ under scripts/test).
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { commandBuilt, unexpectedErrors, waitOnScreen } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { shootBothThemes } from "./themeShots";

const MAKER = resolve(__dirname, "fixtures/make_review_image.py");
const TOOLS = ["mkntfs", "ntfs-3g", "setfattr", "cjpeg", "losetup", "python3"];

function haveTool(name: string): boolean {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore", timeout: 5_000 });
    return true;
  } catch {
    return false;
  }
}

const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
const missing = TOOLS.filter((t) => !haveTool(t));
const why = !isRoot ? "needs root (loop devices, FUSE)" : missing.length ? `needs ${missing.join(", ")}` : "";
if (why) console.warn(`review flow skipped: ${why}`);

interface Manifest {
  files: { path: string; sha256: string }[];
  stream: { file: string; name: string; sha256: string };
}

const sha256 = (file: string) => createHash("sha256").update(readFileSync(file)).digest("hex");

// Every regular file below dir, by name.
function filesBelow(dir: string): Map<string, string> {
  const out = new Map<string, string>();
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) for (const [n, f] of filesBelow(p)) out.set(n, f);
    else out.set(name, p);
  }
  return out;
}

const baseName = (winPath: string) => winPath.split("\\").pop() ?? "";

describe.skipIf(why !== "")("review and recovery on a real NTFS image", () => {
  let h: Harness;
  let work: string;
  let device = "";
  let mount = "";
  let manifest: Manifest;
  let previews = false; // the preview and stream commands are built

  const run = (cmd: string, args: string[], timeout = 60_000) =>
    execFileSync(cmd, args, { timeout, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "kd-review-e2e-"));
    run("python3", [MAKER, work], 180_000);
    manifest = JSON.parse(readFileSync(join(work, "review.json"), "utf8")) as Manifest;
    device = run("losetup", ["-f", "--show", "-r", join(work, "review.img")]).trim();
    h = await startHarness();
    previews = await commandBuilt(h, "get_file_type_icon", { extension: "txt" });
    await reloadWith(h.page, { language: "en", theme: "light", warnSameVolume: true, defaultDestDir: "" });
  });

  afterAll(async () => {
    await h?.close();
    if (mount) {
      try {
        run("umount", [mount], 30_000);
      } catch {
        run("umount", ["-l", mount], 30_000);
      }
    }
    if (device) run("losetup", ["-d", device], 30_000);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // The scanned volume mounted read-only (FUSE), made at the first call.
  function sourceMount(): string {
    if (!mount) {
      const dir = join(work, "mnt");
      mkdirSync(dir);
      run("ntfs-3g", ["-o", "ro", device, dir]);
      mount = dir;
    }
    return mount;
  }

  const row = (name: string) => h.page.locator(`[data-testid="file-row"][data-name="${name}"]`);
  // A row the flow acts on, once a person can see it in the list (the
  // test never lets Playwright scroll it into view).
  const seen = async (name: string) => {
    await waitOnScreen(row(name), `the row of ${name}`);
    return row(name);
  };

  it("scans the disk from the source selection and lands on the review", async () => {
    const { page } = h;
    const card = page.locator(`[data-testid="disk-card"][data-device="${device}"]`);
    await card.waitFor({ timeout: 30_000 });
    await card.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });

    for (const f of manifest.files) await row(baseName(f.path)).waitFor();
    await row("old").waitFor();
    // The list's first rows are where a person sees them, right after the scan.
    const first = page.locator('[data-testid="file-row"][aria-posinset="1"]');
    await waitOnScreen(first, "the list's first row");
    await waitOnScreen(page.locator('[data-testid="file-row"][aria-posinset="2"]'), "the list's second row");
    const files = manifest.files.length;
    expect(Number((await page.getByTestId("candidate-count").textContent())?.replace(/\D/g, ""))).toBeGreaterThanOrEqual(files);
    await expect.poll(() => page.getByTestId("filter-count").textContent()).toMatch(/^\d+ total$/);
    await shootBothThemes(h, "review");
    await page.setViewportSize({ width: 960, height: 640 });
    await shootBothThemes(h, "review-960x640");
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it("filters by category", async () => {
    const { page } = h;
    await page.getByRole("button", { name: "Images", exact: true }).click();
    await expect.poll(() => page.getByTestId("file-row").count()).toBe(1);
    expect(await page.getByTestId("file-row").getAttribute("data-name")).toBe("sunset.jpg");
    await waitOnScreen(row("sunset.jpg"), "the one image after the filter");
    expect(await page.getByTestId("filter-count").textContent()).toMatch(/^1 of \d+ match$/);
    await shootBothThemes(h, "review-images");

    await page.getByRole("button", { name: "Documents", exact: true }).click();
    await expect.poll(() => page.getByTestId("file-row").count()).toBe(3); // notes, tagged, plan (.txt)
    await page.getByRole("button", { name: "All", exact: true }).click();
    await row("old").waitFor();
  });

  it("previews an image and a UTF-8 text file", async ({ skip }) => {
    if (!previews) skip();
    const { page } = h;
    await (await seen("sunset.jpg")).getByRole("button", { name: "Open preview" }).click();
    const dialog = page.getByTestId("preview-dialog");
    const img = dialog.locator("img");
    await img.waitFor({ timeout: 30_000 });
    await expect.poll(() => img.evaluate((el) => (el as HTMLImageElement).naturalWidth)).toBe(320);
    await shootBothThemes(h, "preview-image");
    await page.getByRole("button", { name: "Close preview" }).click();
    await dialog.waitFor({ state: "detached" });

    await (await seen("notes.txt")).getByRole("button", { name: "Open preview" }).click();
    const text = page.getByTestId("preview-dialog").locator("pre");
    await text.waitFor({ timeout: 30_000 });
    expect(await text.textContent()).toContain("Meeting notes — café on the corner, naïve plan ✓");
    await shootBothThemes(h, "preview-text");
    await page.keyboard.press("Escape");
    await page.getByTestId("preview-dialog").waitFor({ state: "detached" });
  });

  it("lists a file's streams, saves one, and asks before saving onto the source", async ({ skip }) => {
    if (!previews) skip();
    const { page } = h;
    await (await seen("tagged.txt")).getByRole("button", { name: "Alternate streams" }).click();
    const dialog = page.getByTestId("streams-dialog");
    const line = dialog.getByTestId("stream-row");
    await line.waitFor({ timeout: 30_000 });
    expect(await line.count()).toBe(1);
    expect(await line.textContent()).toContain(manifest.stream.name);
    await shootBothThemes(h, "streams");

    const out = join(work, "streams-out");
    mkdirSync(out);
    await h.queueFolderAnswers([out]);
    await line.getByRole("button", { name: "Save stream" }).click();
    await expect.poll(() => line.getByTestId("stream-status").textContent(), { timeout: 30_000 }).toMatch(/^Saved · \d+ B$/);
    const saved = [...filesBelow(out).values()];
    expect(saved.length).toBe(1);
    expect(sha256(saved[0])).toBe(manifest.stream.sha256);
    await shootBothThemes(h, "streams-saved");

    // A folder on the scanned volume is confirmed first.
    await h.queueFolderAnswers([join(sourceMount(), "Keep")]);
    await line.getByRole("button", { name: "Save stream" }).click();
    const confirm = page.getByTestId("same-volume-dialog");
    await confirm.waitFor({ timeout: 30_000 });
    expect(await confirm.textContent()).toContain("Same drive as source");
    await shootBothThemes(h, "streams-same-volume");
    // Escape closes the question only; the streams stay open.
    await page.keyboard.press("Escape");
    await confirm.waitFor({ state: "detached" });
    expect(await dialog.isVisible()).toBe(true);
    expect(await line.getByTestId("stream-status").textContent()).toMatch(/^Saved · /); // unchanged
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  it("recovers files and a folder with progress and a final count; the copies equal the originals", async () => {
    const { page } = h;
    for (const name of ["sunset.jpg", "notes.txt", "old"]) await (await seen(name)).getByRole("checkbox").check();
    const underOld = manifest.files.filter((f) => f.path.startsWith("\\Projects\\old\\")).length;
    const count = 2 + underOld;
    const saveSelected = page.getByTestId("save-selected");
    expect(await saveSelected.textContent()).toBe(`Save selected (${count})`);

    // A folder on the scanned volume first: the question, then Cancel.
    await h.queueFolderAnswers([join(sourceMount(), "Keep")]);
    await saveSelected.click();
    const confirm = page.getByTestId("same-volume-dialog");
    await confirm.waitFor({ timeout: 30_000 });
    await shootBothThemes(h, "recovery-same-volume");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });
    expect(await page.getByTestId("recovery-progress").count()).toBe(0);

    const out = join(work, "recovered");
    mkdirSync(out);
    await h.queueFolderAnswers([out]);
    await saveSelected.click();
    await page.getByTestId("recovery-progress").waitFor({ timeout: 30_000 });
    const status = page.getByTestId("recovery-status");
    await expect.poll(() => status.getAttribute("data-state"), { timeout: 60_000 }).toBe("done");
    expect(await status.textContent()).toBe(`Done: ${count} saved`);
    await shootBothThemes(h, "recovery-panel");

    const got = filesBelow(out);
    const want = manifest.files.filter((f) => ["sunset.jpg", "notes.txt"].includes(baseName(f.path)) || f.path.startsWith("\\Projects\\old\\"));
    expect([...got.keys()].sort()).toEqual(want.map((f) => baseName(f.path)).sort());
    for (const f of want) expect(sha256(got.get(baseName(f.path))!), f.path).toBe(f.sha256);
  });

  it("ran without console errors or policy violations", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
