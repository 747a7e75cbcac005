// Counts and bytes per category, and a treemap of the largest finds.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { FILE_KIND_COLORS } from "../../frame/fileKind";
import { formatBytes, formatCount } from "../../frame/format";
import { useI18n } from "../../frame/i18n";
import { readableTextOn } from "../../frame/contrast";
import { SCORE_BAND_COLORS, SCORE_BAND_LABELS, SCORE_BANDS, scoreBandOf } from "../../frame/scoreBand";
import type { ScanEntry } from "../../bridge";
import { CATEGORIES, countFoundTypes, emptyFoundTypes, type FoundTypes, type Tile } from "./foundTypes";
import { cutText, squarify, type Placed } from "./treemap";

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  const rr = Math.max(0, Math.min(r, w / 2, h / 2));
  ctx.beginPath();
  ctx.moveTo(x + rr, y);
  ctx.arcTo(x + w, y, x + w, y + h, rr);
  ctx.arcTo(x + w, y + h, x, y + h, rr);
  ctx.arcTo(x, y + h, x, y, rr);
  ctx.arcTo(x, y, x + w, y, rr);
  ctx.closePath();
}

export function FoundTypesPanel({ entries, count }: { entries: readonly ScanEntry[]; count: number }) {
  const { t, lang } = useI18n();
  const stats = useRef<FoundTypes>(emptyFoundTypes());
  stats.current = countFoundTypes(stats.current, entries);
  const s = stats.current;
  const categoryLabel = (c: Tile["category"]) => t(CATEGORIES.find((x) => x.kind === c)!.key);

  return (
    <div className="flex h-full flex-col gap-4">
      <div className="grid grid-cols-3 gap-2 min-[1240px]:grid-cols-6">
        {CATEGORIES.map((c) => (
          <div
            key={c.kind}
            className="relative overflow-hidden rounded-lg border border-surface-200 bg-surface-0 px-2 pt-2.5 pb-2"
            title={t(c.key)}
            data-testid="found-type"
            data-kind={c.kind}
          >
            <span className="absolute inset-x-0 top-0 h-[3px]" style={{ background: FILE_KIND_COLORS[c.kind] }} />
            <div className="truncate text-[11.5px] font-medium text-surface-600">{t(c.key)}</div>
            <div className="mt-0.5 truncate text-[13px] font-semibold tabular-nums text-surface-900">
              {formatCount(s.perCategory[c.kind].count, lang)} <span className="font-normal text-surface-600">{t("scanFiles")}</span>
            </div>
            <div className="truncate text-[11.5px] tabular-nums text-surface-400">{formatBytes(s.perCategory[c.kind].bytes)}</div>
          </div>
        ))}
      </div>
      <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-1">
        <div className="text-[12.5px] font-semibold text-surface-800">
          {t("scanLargestFiles")}{" "}
          <span className="font-normal tabular-nums text-surface-400">
            {formatCount(s.tiles.length, lang)} / {formatCount(s.files, lang)}
          </span>
        </div>
        <div className="flex items-center gap-3">
          {SCORE_BANDS.map((b) => (
            <span key={b} className="flex items-center gap-1.5 text-[11.5px] text-surface-600">
              <span className="h-2.5 w-2.5 rounded-sm" style={{ background: SCORE_BAND_COLORS[b] }} />
              {t(SCORE_BAND_LABELS[b])}
            </span>
          ))}
        </div>
      </div>
      {s.tiles.length === 0 ? (
        <div className="flex min-h-[150px] flex-1 items-center justify-center rounded-lg border border-dashed border-surface-300 text-[13px] text-surface-400">
          {t("scanWaitingResults")}
        </div>
      ) : (
        <Treemap tiles={s.tiles} count={count} categoryLabel={categoryLabel} />
      )}
    </div>
  );
}

function Treemap({
  tiles,
  count,
  categoryLabel,
}: {
  tiles: Tile[];
  count: number;
  categoryLabel: (c: Tile["category"]) => string;
}) {
  const { t } = useI18n();
  const box = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const placed = useRef<Placed<Tile>[]>([]);
  const [size, setSize] = useState({ w: 0, h: 0 });
  const [tip, setTip] = useState<{ x: number; y: number; text: string } | null>(null);
  const tipRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = tipRef.current;
    if (!el || !tip) return;
    // 12 pixels right of the pointer, kept 12 pixels inside the right edge
    el.style.left = `${Math.max(0, Math.min(tip.x + 12, size.w - 12 - el.offsetWidth))}px`;
  }, [tip, size.w]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const ro = new ResizeObserver(() => setSize({ w: Math.floor(el.clientWidth), h: Math.floor(el.clientHeight) }));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const c = canvas.current;
    if (!c || size.w <= 0 || size.h <= 0) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = Math.floor(size.w * dpr);
    c.height = Math.floor(size.h * dpr);
    c.style.width = `${size.w}px`;
    c.style.height = `${size.h}px`;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const dark = document.documentElement.dataset.theme === "dark" || document.documentElement.dataset.theme === "midnight";
    const bg = getComputedStyle(document.documentElement).getPropertyValue("--surface-50").trim();
    ctx.fillStyle = dark && bg ? `rgb(${bg})` : "#f8fafc";
    ctx.fillRect(0, 0, size.w, size.h);
    placed.current = squarify(tiles, (x) => x.size, size.w, size.h);
    ctx.textBaseline = "alphabetic";
    for (const p of placed.current) {
      const x = p.x + 1;
      const y = p.y + 1;
      const w = p.w - 2;
      const h = p.h - 2;
      if (w <= 0 || h <= 0) continue;
      const fill = SCORE_BAND_COLORS[scoreBandOf(p.item.score)];
      ctx.fillStyle = fill;
      roundRect(ctx, x, y, w, h, 4);
      ctx.fill();
      const name = p.item.name || t("unnamedFile");
      ctx.fillStyle = readableTextOn(fill);
      if (w >= 92 && h >= 42) {
        ctx.font = "600 11px Inter, Segoe UI, sans-serif";
        ctx.fillText(cutText(name, w - 14, (s) => ctx.measureText(s).width), x + 7, y + 16);
        ctx.font = "10px Inter, Segoe UI, sans-serif";
        ctx.fillText(cutText(formatBytes(p.item.size), w - 14, (s) => ctx.measureText(s).width), x + 7, y + 31);
      } else if (w >= 48 && h >= 20) {
        ctx.font = "10px Inter, Segoe UI, sans-serif";
        ctx.fillText(cutText(name, w - 10, (s) => ctx.measureText(s).width), x + 5, Math.min(y + 13, y + h - 4));
      }
    }
    // redrawn only when the entry count or the box size changes
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [count, size.w, size.h]);

  const onMove = (e: React.MouseEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    const mx = e.clientX - r.left;
    const my = e.clientY - r.top;
    const hit = placed.current.find((p) => mx >= p.x && mx < p.x + p.w && my >= p.y && my < p.y + p.h);
    if (!hit) return setTip(null);
    const band = scoreBandOf(hit.item.score);
    const text = [
      hit.item.name || t("unnamedFile"),
      categoryLabel(hit.item.category),
      formatBytes(hit.item.size),
      t(SCORE_BAND_LABELS[band]),
    ].join(" · ");
    setTip({ x: mx, y: my, text });
  };

  return (
    <div ref={box} className="relative min-h-[150px] flex-1 overflow-hidden rounded-lg" data-testid="treemap">
      <canvas
        ref={canvas}
        className="absolute inset-0"
        role="img"
        aria-label={t("scanTreemapDescription")}
        onMouseMove={onMove}
        onMouseLeave={() => setTip(null)}
      />
      {tip && (
        <div
          className="pointer-events-none absolute z-10 max-w-[320px] truncate rounded-md bg-surface-900 px-2 py-1 text-[11.5px] text-surface-0 shadow-lg"
          ref={tipRef}
          style={{ left: tip.x + 12, top: Math.max(8, tip.y - 28) }}
        >
          {tip.text}
        </div>
      )}
    </div>
  );
}
