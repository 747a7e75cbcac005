// Screenshots of the screen as it stands, in the light and the dark theme,
// under the harness's output folder.  Colour transitions are run to their
// end before each picture (a theme switch animates every button's colours).
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { OUT_DIR, type Harness } from "./harness";

export async function shootBothThemes(h: Harness, name: string): Promise<void> {
  mkdirSync(OUT_DIR, { recursive: true });
  const initial = await h.page.evaluate(() => document.documentElement.getAttribute("data-theme") ?? "light");
  for (const theme of ["light", "dark"]) {
    await h.page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    await h.page.waitForTimeout(400);
    await h.page.screenshot({ path: join(OUT_DIR, `${name}-${theme}.png`), animations: "disabled" });
  }
  await h.page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), initial);
}

// The same at the smallest window the program supports (960 × 640).
export async function shootSmallWindow(h: Harness, name: string): Promise<void> {
  const size = h.page.viewportSize() ?? { width: 1280, height: 800 };
  await h.page.setViewportSize({ width: 960, height: 640 });
  try {
    await shootBothThemes(h, `${name}-960`);
  } finally {
    await h.page.setViewportSize(size);
  }
}
