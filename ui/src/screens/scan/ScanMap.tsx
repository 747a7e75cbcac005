// The map of the scanned volume: 4096 cells coloured by what the scan has
// covered and where it found files, the current cell outlined.
import { useEffect, useRef } from "react";

import { MAP_CELLS } from "./scanMath";

function themeColour(name: string, fallback: string): string {
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v ? `rgb(${v})` : fallback;
}

export function mapGrid(w: number, h: number): { columns: number; rows: number } {
  const columns = Math.max(1, Math.ceil(Math.sqrt((MAP_CELLS * w) / h)));
  const rows = Math.max(1, Math.ceil(MAP_CELLS / columns));
  return { columns, rows };
}

export function ScanMap({ cells, active, tick }: { cells: Uint8Array; active: number; tick: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const activeRef = useRef(active);
  activeRef.current = active;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => draw());
    ro.observe(el);
    return () => ro.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const draw = () => {
    const c = canvas.current;
    const el = box.current;
    if (!c || !el) return;
    const w = Math.max(1, Math.floor(el.clientWidth));
    const h = Math.max(1, Math.floor(el.clientHeight));
    const dpr = window.devicePixelRatio || 1;
    if (c.width !== Math.floor(w * dpr) || c.height !== Math.floor(h * dpr)) {
      c.width = Math.floor(w * dpr);
      c.height = Math.floor(h * dpr);
      c.style.width = `${w}px`;
      c.style.height = `${h}px`;
    }
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const colours = [
      themeColour("--surface-150", "#e6e9ed"),
      themeColour("--accent-100", "#bfdbfe"),
      themeColour("--accent-500", "#2563eb"),
    ];
    const { columns, rows } = mapGrid(w, h);
    const cw = w / columns;
    const ch = h / rows;
    const gap = cw > 6 && ch > 6 ? 1 : 0;
    // Cell edges snapped to device pixels, so neighbours meet without seams.
    const snap = (v: number) => Math.round(v * dpr) / dpr;
    for (let i = 0; i < MAP_CELLS; i++) {
      const col = i % columns;
      const row = Math.floor(i / columns);
      const x = snap(col * cw);
      const y = snap(row * ch);
      ctx.fillStyle = colours[cells[i]] ?? colours[0];
      ctx.fillRect(x, y, snap((col + 1) * cw) - x - gap, snap((row + 1) * ch) - y - gap);
    }
    const active = activeRef.current;
    if (active >= 0 && active < MAP_CELLS) {
      const x = (active % columns) * cw;
      const y = Math.floor(active / columns) * ch;
      ctx.strokeStyle = "#ffffff";
      ctx.lineWidth = 3;
      ctx.strokeRect(x + 1.5, y + 1.5, cw - 3, ch - 3);
      ctx.strokeStyle = "#0f172a";
      ctx.lineWidth = 1.5;
      ctx.strokeRect(x + 0.75, y + 0.75, cw - 1.5, ch - 1.5);
    }
  };

  // redrawn at every render of the screen (tick changes with each throttled render)
  useEffect(draw, [tick, active]);

  return (
    <div ref={box} className="relative h-full min-h-[180px] w-full overflow-hidden rounded-lg" data-testid="scan-map">
      <canvas ref={canvas} className="absolute inset-0" aria-hidden />
    </div>
  );
}
