// Steps the page's flows share: entering the application past the first-run
// notice, starting a scan of a volume, and screenshots in both themes at the
// two window sizes.
import type { Locator, Page } from "playwright-core";

import type { Harness } from "./harness";

export const SIZES = [
  { width: 1280, height: 800 },
  { width: 960, height: 640 },
] as const;

// Acknowledges the first-run notice (in English) and waits for the frame.
export async function enterApp(h: Harness): Promise<void> {
  const { page } = h;
  await page.getByTestId("onboarding").waitFor();
  const en = page.getByRole("button", { name: "EN", exact: true });
  await en.click();
  await page.getByTestId("onboarding-ack").click();
  await page.getByTestId("app-root").waitFor();
}

// Screenshots NAME-light-1280x800.png … NAME-dark-960x640.png of what is
// shown now (scrolled to `focus` when given).  The theme is set on the
// document root as the settings store would, and put back to light after.
export async function shootAll(h: Harness, name: string, focus?: Locator): Promise<void> {
  const { page } = h;
  for (const theme of ["light", "dark"] as const) {
    await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
    for (const size of SIZES) {
      await page.setViewportSize(size);
      await page.waitForTimeout(450); // resize observers redraw, fades settle
      if (focus) await focus.evaluate((el) => el.scrollIntoView({ block: "center" }));
      await h.screenshot(`${name}-${theme}-${size.width}x${size.height}`);
    }
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
  await page.setViewportSize(SIZES[0]);
}

// Console errors and policy violations, less the ones a flow expects.
export function unexpectedErrors(h: Harness, expected: RegExp[] = []): string[] {
  return h.consoleErrors.filter((e) => !expected.some((re) => re.test(e)));
}

// Whether the back end answers a command (false while it says it is not
// built yet); a flow that needs it is then skipped, and says why.
export async function commandBuilt(h: Harness, cmd: string, args: Record<string, unknown> = {}): Promise<boolean> {
  const r = await h.call(cmd, args);
  if (typeof r.err === "string" && r.err.endsWith("is not built yet")) {
    console.warn(`skipped: ${r.err}`);
    return false;
  }
  return true;
}

// Where an element stands for a person looking at the page, measured as it
// is: nothing is scrolled into view first (Playwright's own actions scroll,
// and its visibility counts an element outside its scroll box as visible).
// The element's box is cut by the viewport and by every box around it that
// clips its content; `whole` says the element lies entirely inside what is
// left, `shown` how much of its height is, and `onTop` that the point at the
// middle of its visible part hits the element (nothing is drawn over it).
export interface ScreenPlace {
  whole: boolean;
  shown: number;
  onTop: boolean;
  box: { top: number; bottom: number; left: number; right: number };
  clip: { top: number; bottom: number; left: number; right: number };
}

export async function placeOnScreen(loc: Locator): Promise<ScreenPlace> {
  return loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const clip = { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth };
    // A box clips what is laid out in it: an element's containing block and
    // theirs in turn (an absolutely placed element escapes the boxes
    // between it and its positioned ancestor, a fixed one every box but
    // one that makes a containing block for it).
    const holdsFixed = (s: CSSStyleDeclaration) =>
      s.transform !== "none" || s.filter !== "none" || s.perspective !== "none" || /paint|layout|strict|content/.test(s.contain);
    const containingBlock = (e: Element): Element | null => {
      const pos = getComputedStyle(e).position;
      if (pos !== "fixed" && pos !== "absolute") return e.parentElement;
      for (let a = e.parentElement; a; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (holdsFixed(s) || (pos === "absolute" && s.position !== "static")) return a;
      }
      return null;
    };
    for (let a = containingBlock(el); a; a = containingBlock(a)) {
      const s = getComputedStyle(a);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const b = a.getBoundingClientRect();
      const top = b.top + a.clientTop;
      const left = b.left + a.clientLeft;
      clip.top = Math.max(clip.top, top);
      clip.left = Math.max(clip.left, left);
      clip.bottom = Math.min(clip.bottom, top + a.clientHeight);
      clip.right = Math.min(clip.right, left + a.clientWidth);
    }
    const visTop = Math.max(r.top, clip.top);
    const visBottom = Math.min(r.bottom, clip.bottom);
    const visLeft = Math.max(r.left, clip.left);
    const visRight = Math.min(r.right, clip.right);
    const shown = r.height > 0 ? Math.max(0, visBottom - visTop) / r.height : 0;
    let onTop = false;
    if (visBottom > visTop && visRight > visLeft) {
      const hit = document.elementFromPoint((visLeft + visRight) / 2, (visTop + visBottom) / 2);
      onTop = hit !== null && (hit === el || el.contains(hit));
    }
    const eps = 0.5;
    const whole =
      r.height > 0 && r.top >= clip.top - eps && r.bottom <= clip.bottom + eps && r.left >= clip.left - eps && r.right <= clip.right + eps;
    return {
      whole,
      shown,
      onTop,
      box: { top: r.top, bottom: r.bottom, left: r.left, right: r.right },
      clip,
    };
  });
}

// Fails unless the element is wholly on screen, inside its scroll boxes, and
// not covered: what a person can see and click without scrolling.
export async function expectOnScreen(loc: Locator, what: string): Promise<void> {
  await loc.waitFor({ state: "attached" });
  const p = await placeOnScreen(loc);
  if (!p.whole || !p.onTop) {
    throw new Error(
      `${what} is not on screen: its box ${JSON.stringify(p.box)} against what its scroll boxes and the window show ${JSON.stringify(p.clip)}` +
        (p.whole ? " (something is drawn over it)" : ""),
    );
  }
}

// The same, waiting up to `timeout` for it (a list that fills as events arrive).
export async function waitOnScreen(loc: Locator, what: string, timeout = 20_000): Promise<void> {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      await expectOnScreen(loc, what);
      return;
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

// On the source screen: chooses the volume of a disk and starts its scan
// (a deep one confirmed in its dialog).
export async function startScan(page: Page, device: string, volume: string, deep: boolean): Promise<void> {
  const disk = page.locator(`[data-testid="disk-card"][data-device="${device}"]`);
  await disk.waitFor({ timeout: 30_000 });
  await disk.locator(`[data-volume="${volume}"]`).getByTestId("volume-choose").click();
  if (deep) await disk.getByTestId("deep-toggle").check();
  await page.getByTestId("start-scan").click();
  if (deep) await page.getByTestId("deep-confirm-start").click();
}
