// The squarified treemap layout, the largest-files list and text cutting.
export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Placed<T> extends Rect {
  item: T;
}

function worst(row: number[], side: number): number {
  const s = row.reduce((a, b) => a + b, 0);
  if (row.length === 0 || s <= 0) return Infinity;
  const thick = s / side;
  let w = 0;
  for (const v of row) {
    const a = thick;
    const b = v / thick;
    const r = Math.max(a, b) / Math.max(Math.min(a, b), 0.000001);
    if (r > w) w = r;
  }
  return w;
}

// Lays out the items with a value above 0, largest first, into W × H.
export function squarify<T>(items: T[], value: (t: T) => number, W: number, H: number): Placed<T>[] {
  const kept = items.filter((i) => value(i) > 0).sort((a, b) => value(b) - value(a));
  const sum = kept.reduce((a, i) => a + value(i), 0);
  if (!(sum > 0) || !(W > 0) || !(H > 0)) return [];
  const scale = (W * H) / sum;
  const scaled = kept.map((item) => ({ item, v: value(item) * scale }));
  const out: Placed<T>[] = [];
  let rect: Rect = { x: 0, y: 0, w: W, h: H };
  let i = 0;
  while (i < scaled.length) {
    const side = Math.min(rect.w, rect.h);
    const row: typeof scaled = [];
    while (i < scaled.length) {
      const without = row.map((r) => r.v);
      const withIt = [...without, scaled[i].v];
      if (row.length === 0 || worst(withIt, side) <= worst(without, side)) {
        row.push(scaled[i]);
        i++;
      } else break;
    }
    const s = row.reduce((a, r) => a + r.v, 0);
    if (rect.w >= rect.h) {
      const colW = s / rect.h;
      let y = rect.y;
      for (const r of row) {
        const h = r.v / colW;
        out.push({ item: r.item, x: rect.x, y, w: colW, h });
        y += h;
      }
      rect = { x: rect.x + colW, y: rect.y, w: rect.w - colW, h: rect.h };
    } else {
      const bandH = s / rect.w;
      let x = rect.x;
      for (const r of row) {
        const w = r.v / bandH;
        out.push({ item: r.item, x, y: rect.y, w, h: bandH });
        x += w;
      }
      rect = { x: rect.x, y: rect.y + bandH, w: rect.w, h: rect.h - bandH };
    }
  }
  return out;
}

// Cuts a text with "…" to fit a width, as measured by `measure`.
export function cutText(text: string, maxWidth: number, measure: (s: string) => number): string {
  if (measure(text) <= maxWidth) return text;
  let s = text;
  while (s.length > 1 && measure(`${s}…`) > maxWidth) s = s.slice(0, -1);
  return `${s}…`;
}
