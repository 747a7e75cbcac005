// Whether a person sees an element where it stands, without anything
// scrolled for them: its box lies inside the viewport and inside every box
// around it that clips or scrolls its content.  (Playwright scrolls before
// it clicks and counts an element scrolled out of view as visible.)
import type { Locator } from "playwright-core";

// Null when the element is on screen; else what hides it.
export async function offScreen(loc: Locator): Promise<string | null> {
  return loc.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return "it has no size";
    const inside = (o: { left: number; top: number; right: number; bottom: number }) =>
      r.left >= o.left - 0.5 && r.top >= o.top - 0.5 && r.right <= o.right + 0.5 && r.bottom <= o.bottom + 0.5;
    if (!inside({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) {
      return `outside the viewport: ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`;
    }
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if ([s.overflowX, s.overflowY].every((o) => o === "visible")) continue;
      if (!inside(p.getBoundingClientRect())) {
        return `outside its box ${p.tagName.toLowerCase()}.${String(p.className).split(" ").slice(0, 2).join(".")}`;
      }
    }
    return null;
  });
}
