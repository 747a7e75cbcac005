// Checks that a screen can be read: axe-core's colour-contrast rule (its
// source is evaluated in the page, which the page's content policy cannot
// refuse since it does not come through a script tag), and text that does
// not fit its box (an element whose own text is wider than the element).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

import type { Page } from "playwright-core";

import type { Harness } from "./harness";

const AXE_SOURCE = readFileSync(createRequire(__filename).resolve("axe-core/axe.min.js"), "utf8");

export const THEMES = ["light", "dark", "midnight"] as const;
export const SIZES = [
  { width: 1280, height: 800 },
  { width: 960, height: 640 },
] as const;

// "selector: fg on bg = ratio (needs n)" for every colour-contrast violation.
export async function contrastViolations(page: Page): Promise<string[]> {
  const loaded = await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe === "object");
  if (!loaded) await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    type Node = { target: string[]; any: { data?: { fgColor?: string; bgColor?: string; contrastRatio?: number; expectedContrastRatio?: string } }[] };
    const axe = (window as unknown as { axe: { run: (ctx: unknown, o: unknown) => Promise<{ violations: { nodes: Node[] }[] }> } }).axe;
    const r = await axe.run(document, { runOnly: { type: "rule", values: ["color-contrast"] }, resultTypes: ["violations"] });
    return r.violations.flatMap((v) =>
      v.nodes.map((n) => {
        const d = n.any[0]?.data ?? {};
        const text = (document.querySelector(n.target.join(" "))?.textContent ?? "").trim().slice(0, 40);
        return `${n.target.join(" ")} "${text}": ${d.fgColor} on ${d.bgColor} = ${d.contrastRatio} (needs ${d.expectedContrastRatio})`;
      }),
    );
  });
}

// Visible elements with text of their own whose content is wider than their
// box (cut off or spilling out), as "tag.class "text" scrollWidth>clientWidth".
export async function clippedTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>("body *")) {
      if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) continue;
      if (el.closest("svg")) continue;
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && (n.textContent ?? "").trim() !== "");
      if (!own) continue;
      const style = getComputedStyle(el);
      if (style.display === "inline" || style.display === "contents") continue;
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      if (el.clientWidth === 0) continue;
      if (el.scrollWidth > el.clientWidth + 1) {
        const cls = typeof el.className === "string" ? el.className.split(/\s+/).slice(0, 3).join(".") : "";
        out.push(`${el.tagName.toLowerCase()}.${cls} "${(el.textContent ?? "").trim().slice(0, 50)}" ${el.scrollWidth}>${el.clientWidth}`);
      }
    }
    return out;
  });
}

// Shows the screen as it stands in every theme at both sizes; collects the
// contrast violations (every theme) and clipped texts, and writes
// NAME-THEME-WxH.png for the light and the dark theme.  `focus` is scrolled
// into view first.  Returns the problems found, each prefixed with where.
export async function checkLooks(h: Harness, name: string, focus?: string): Promise<string[]> {
  const { page } = h;
  const problems: string[] = [];
  const initialSize = page.viewportSize() ?? SIZES[0];
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const theme of THEMES) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      await page.waitForTimeout(400); // colour transitions and fades settle
      if (focus) await page.locator(focus).first().evaluate((el) => el.scrollIntoView({ block: "start" }));
      const where = `${name} ${theme} ${size.width}x${size.height}`;
      // A card that came in during the check (a disk attached meanwhile) may
      // still be fading in: a violation counts when it is still there a
      // moment later.
      let found = await contrastViolations(page);
      if (found.length > 0) {
        await page.waitForTimeout(800);
        const again = new Set(await contrastViolations(page));
        found = found.filter((v) => again.has(v));
      }
      for (const v of found) problems.push(`${where} contrast: ${v}`);
      if (theme === "light") for (const c of await clippedTexts(page)) problems.push(`${where} clipped: ${c}`);
      if (theme !== "midnight") await h.screenshot(`${name}-${theme}-${size.width}x${size.height}`);
    }
  }
  await page.evaluate(() => (document.documentElement.dataset.theme = "light"));
  await page.setViewportSize(initialSize);
  return problems;
}
