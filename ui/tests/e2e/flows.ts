// Steps the page's flows share: entering the application past the first-run
// notice, and screenshots in both themes at the two window sizes.
import type { Locator } from "playwright-core";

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
