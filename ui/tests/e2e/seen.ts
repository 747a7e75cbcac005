// What a person sees without scrolling: an element counts as seen when its
// whole box lies inside the window and inside every box around it that cuts
// its content off (a dialog's scrolling body, a card with hidden overflow).
// Playwright's own visibility counts elements scrolled out of sight as
// visible, and its clicks scroll first; these checks do neither.
import type { Locator } from "playwright-core";

// "" when the element is seen whole; else what hides it, for the message.
export async function hiddenBy(target: Locator): Promise<string> {
  return target.evaluate((el) => {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return "it has no size";
    const off = (box: { top: number; bottom: number; left: number; right: number }) =>
      r.top < box.top - 1 || r.bottom > box.bottom + 1 || r.left < box.left - 1 || r.right > box.right + 1;
    if (off({ top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth })) {
      return `outside the window (${Math.round(r.top)}..${Math.round(r.bottom)} of ${window.innerHeight})`;
    }
    // Up to the first box fixed to the window (a dialog): the boxes around
    // that one do not cut it off.
    for (let p = el.parentElement; p; p = p.parentElement) {
      const style = getComputedStyle(p);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") {
        const b = p.getBoundingClientRect();
        if (off(b)) {
          const cls = typeof p.className === "string" ? p.className.split(/\s+/).slice(0, 4).join(".") : "";
          return `cut off by ${p.tagName.toLowerCase()}.${cls} (${Math.round(r.top)}..${Math.round(r.bottom)} in ${Math.round(b.top)}..${Math.round(b.bottom)})`;
        }
      }
      if (style.position === "fixed") break;
    }
    return "";
  });
}
