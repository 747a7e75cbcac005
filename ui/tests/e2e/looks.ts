// Helpers for flows that show a screen in every look: page settings laid
// into local storage before a reload (as a returning user would have them),
// and screenshots under the harness's output folder (build/screenshots/).
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import type { Page } from "playwright-core";

import { OUT_DIR } from "./harness";

export type Theme = "light" | "dark" | "midnight";
export type Lang = "en" | "it";

export const LOOKS: readonly { theme: Theme; lang: Lang }[] = [
  { theme: "light", lang: "en" },
  { theme: "dark", lang: "en" },
  { theme: "light", lang: "it" },
  { theme: "dark", lang: "it" },
];

const SETTINGS_KEY = "kelvadrome.settings.v1";

// Reloads the page with these settings (past the first-run notice).
export async function reloadWith(page: Page, settings: Record<string, unknown>): Promise<void> {
  await page.evaluate(
    ([key, value]) => {
      const old = JSON.parse(localStorage.getItem(key) ?? "{}") as Record<string, unknown>;
      localStorage.setItem(key, JSON.stringify({ ...old, onboarded: true, ...JSON.parse(value) }));
    },
    [SETTINGS_KEY, JSON.stringify(settings)] as const,
  );
  await page.reload();
  await page.getByTestId("app-root").waitFor({ timeout: 20_000 });
}

export async function storedSettings(page: Page): Promise<Record<string, unknown>> {
  return page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "{}") as Record<string, unknown>, SETTINGS_KEY);
}

// Lets animations settle, then writes build/screenshots/<name>.png.
export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(OUT_DIR, { recursive: true });
  await page.waitForTimeout(450);
  const file = join(OUT_DIR, `${name}.png`);
  await page.screenshot({ path: file, animations: "disabled" });
  return file;
}

// Collects console errors and content-policy violations of the page.
export function watchConsole(page: Page): string[] {
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(e.message));
  return problems;
}
