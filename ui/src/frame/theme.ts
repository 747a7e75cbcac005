import type { Theme } from "./settings";

// Sets the document root's data-theme; the style sheet holds the palettes.
export function applyTheme(theme: Theme | string): void {
  const valid = theme === "dark" || theme === "midnight" ? theme : "light";
  document.documentElement.dataset.theme = valid;
}
