// The outcome of a recovery says where and what changed, on a camera card
// (FAT16, made by mkfs.fat and mtools) with a deleted photo whose short name
// lost its first letter to the deletion and a deleted note whose name is
// already taken in the destination: the destination folder, with a button
// that shows it in the file manager; the note saved as "(2)" and the photo
// as "_MG_0001.JPG", each listed as such; and a recovery into a folder where
// nothing can be made, whose failure names the path it failed on.  In
// English and Italian; each text on screen inside its box, as a person sees
// it, at 1280 × 800 and 960 × 640, with screenshots in both themes.
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { expectOnScreen, unexpectedErrors } from "./flows";
import { startHarness, type Harness } from "./harness";
import { reloadWith } from "./looks";
import { shootBothThemes } from "./themeShots";
import { missingTool, runTool } from "./tools";

const TOOLS = ["losetup", "mkfs.fat", "mcopy", "mmd", "mdel", "truncate"];
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
const missing = missingTool(TOOLS);
const why = !isRoot ? "needs root (loop devices)" : missing ? `needs ${missing}` : "";
if (why) console.warn(`recovery outcome flow skipped: ${why}`);

const TEXTS = {
  en: { saved: "Saved in ", open: "Open folder", renamed: "Saved under another name", asked: "asked for as Holiday notes.txt",
    guessed: "First letter not known", failed: "Not recovered" },
  it: { saved: "Salvati in ", open: "Apri cartella", renamed: "Salvati con un altro nome", asked: "richiesto come Holiday notes.txt",
    guessed: "Prima lettera sconosciuta", failed: "Non recuperati" },
} as const;

describe.skipIf(why !== "")("the recovery outcome says where and what changed", () => {
  let h: Harness;
  let work = "";
  let device = "";
  const photo = randomBytes(30_000);
  const notes = Buffer.from("Ferry at 9, lunch by the harbour.\n".repeat(200));

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "kd-outcome-e2e-"));
    const img = join(work, "card.img");
    const mt = { ...process.env, MTOOLS_SKIP_CHECK: "1" };
    runTool("truncate", ["-s", "20M", img]);
    runTool("mkfs.fat", ["-F", "16", "-s", "1", "-n", "CARD", img]);
    writeFileSync(join(work, "IMG_0001.JPG"), photo);
    writeFileSync(join(work, "Holiday notes.txt"), notes);
    // An upper-case 8.3 name gets no long name: deleted, its first letter is gone.
    runTool("mcopy", ["-i", img, join(work, "IMG_0001.JPG"), "::/IMG_0001.JPG"], mt);
    runTool("mmd", ["-i", img, "::/DCIM"], mt);
    runTool("mcopy", ["-i", img, join(work, "Holiday notes.txt"), "::/DCIM/Holiday notes.txt"], mt);
    runTool("mdel", ["-i", img, "::/IMG_0001.JPG", "::/DCIM/Holiday notes.txt"], mt);
    device = execFileSync("losetup", ["-f", "--show", "-r", img], { encoding: "utf8", timeout: 30_000 }).trim();
    h = await startHarness();
  });

  afterAll(async () => {
    await h?.close();
    if (device) execFileSync("losetup", ["-d", device], { timeout: 30_000 });
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // Each of these is on screen where it stands (inside the boxes that hold
  // it and the window), at both window sizes.
  async function allOnScreen(testIds: string[]) {
    const { page } = h;
    for (const size of [{ width: 1280, height: 800 }, { width: 960, height: 640 }]) {
      await page.setViewportSize(size);
      await page.waitForTimeout(300);
      for (const id of testIds) await expectOnScreen(page.getByTestId(id).first(), `${id} at ${size.width}x${size.height}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  }

  it.for(["en", "it"] as const)("in %s", async (lang) => {
    const { page } = h;
    const t = TEXTS[lang];
    await reloadWith(page, { language: lang, theme: "light", warnSameVolume: false, defaultDestDir: "" });
    const card = page.locator(`[data-testid="disk-card"][data-device="${device}"]`);
    await card.waitFor({ timeout: 30_000 });
    await card.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    const row = (name: string) => page.locator(`[data-testid="file-row"][data-name="${name}"]`);
    await row("_MG_0001.JPG").waitFor({ timeout: 30_000 });
    await row("Holiday notes.txt").waitFor();

    // The destination already holds a note of that name.
    const out = join(work, `out-${lang}`);
    mkdirSync(join(out, "DCIM"), { recursive: true });
    writeFileSync(join(out, "DCIM", "Holiday notes.txt"), "mine");
    await page.getByTestId("select-all").click();
    await h.queueFolderAnswers([out]);
    await page.getByTestId("save-selected").click();
    const status = page.getByTestId("recovery-status");
    await expect.poll(() => status.getAttribute("data-state"), { timeout: 60_000 }).toBe("done");

    // Where the files went, and the way there.
    expect(await page.getByTestId("recovery-destination").textContent()).toBe(`${t.saved}${out}${t.open}`);
    expect(await page.getByTestId("recovery-destination-path").textContent()).toBe(out);
    // What changed: each listed under its heading, with its reason.
    const renamed = page.getByTestId("recovery-renamed");
    expect(await renamed.locator("h4").textContent()).toBe(`${t.renamed} (1)`);
    expect(await renamed.getByTestId("recovery-note").getAttribute("data-name")).toBe("DCIM/Holiday notes (2).txt");
    expect(await renamed.getByTestId("recovery-note-reason").textContent()).toContain(t.asked);
    const guessed = page.getByTestId("recovery-guessed");
    expect(await guessed.locator("h4").textContent()).toBe(`${t.guessed} (1)`);
    expect(await guessed.getByTestId("recovery-note").getAttribute("data-name")).toBe("_MG_0001.JPG");
    expect(readFileSync(join(out, "_MG_0001.JPG"))).toEqual(photo);
    expect(readFileSync(join(out, "DCIM", "Holiday notes (2).txt"))).toEqual(notes);
    expect(readFileSync(join(out, "DCIM", "Holiday notes.txt"), "utf8")).toBe("mine");
    await allOnScreen(["recovery-destination-path", "open-destination", "recovery-renamed", "recovery-guessed"]);
    await shootBothThemes(h, `recovery-outcome-${lang}`);
    await page.setViewportSize({ width: 960, height: 640 });
    await shootBothThemes(h, `recovery-outcome-${lang}-960x640`);
    await page.setViewportSize({ width: 1280, height: 800 });

    // The button asks the shell to show that folder.
    const before = (await h.openedPaths()).length;
    await page.getByTestId("open-destination").click();
    await expect.poll(async () => (await h.openedPaths()).slice(before)).toEqual([out]);

    // A folder where nothing can be made: the failure names the path.
    await h.queueFolderAnswers(["/proc/sys"]);
    await page.getByTestId("select-all").click(); // clears
    await row("_MG_0001.JPG").getByRole("checkbox").check();
    await page.getByTestId("save-selected").click();
    await expect.poll(() => status.getAttribute("data-state"), { timeout: 60_000 }).toBe("done");
    const failures = page.getByTestId("recovery-failures");
    expect(await failures.locator("h4").textContent()).toBe(`${t.failed} (1)`);
    expect(await failures.getByTestId("recovery-note-reason").textContent()).toBe(
      "/proc/sys/_MG_0001.JPG: No such file or directory",
    );
    await allOnScreen(["recovery-failures", "recovery-destination-path"]);
    await shootBothThemes(h, `recovery-failed-${lang}`);
  });

  it("ran without console errors or policy violations", () => {
    expect(unexpectedErrors(h)).toEqual([]);
  });
});
