// The preview of an 8 MiB photo in chromium, end to end: from the click on a
// row's preview button to the frame that paints the image, through the real
// test bridge (its command reads the deleted file from a read-only loop
// device).  The photo is a real picture (found under /usr/lib or /usr/share)
// scaled up and encoded by cjpeg to just under 8 MiB, written onto a small
// FAT16 image with mtools and deleted; the page scans it and opens the
// preview.  Beside it, the same photo loaded by chromium from a plain local
// web server into an <img>, the browser's own figure for the same picture.
// Each photo is a little different (scaled to a width a few pixels apart):
// chromium keeps the decoded picture of an address it has shown, so a first
// view is timed on a photo not yet shown, warm, then cold (page cache
// dropped before each), and a view again on one already shown.  Needs root.
// KD_BENCH_WARM / KD_BENCH_COLD set the rounds; KD_BENCH_TRACE=DIR adds
// chromium's trace of the warm first views (./trace.ts).
//
// Then a 28-megapixel photo (the same real picture scaled to 6480 × 4320),
// which the back end sends scaled to the dialog: click to painted in
// chromium, beside chromium alone showing the photo itself from a local web
// server, and click to drawn in the real window under Xvfb (the window
// test's own measure, KD_WINDOW_TESTS names its binary; on the CPU, then
// with WebKit's own choice of painting).  Run by hand:
//   KD_TESTBRIDGE=... npx vitest run --config vitest.bench.config.ts bench/preview.bench.ts
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, it } from "vitest";

import { startHarness, type Harness } from "../tests/e2e/harness";
import { reloadWith } from "../tests/e2e/looks";
import { missingTool } from "../tests/e2e/tools";
import { startTrace } from "./trace";

const TOOLS = ["losetup", "mkfs.fat", "mcopy", "mdel", "cjpeg", "pngtopnm", "djpeg", "pamscale", "pamdepth", "pgmnoise", "pamfunc", "pamstack", "pamarith", "pamtopnm", "sync"];
const MiB = 1_048_576;
const WARM = Number(process.env.KD_BENCH_WARM ?? 8);
const COLD = Number(process.env.KD_BENCH_COLD ?? 3);
const photoName = (i: number) => `harbour panorama ${i + 1}.jpg`;

const why = process.getuid?.() !== 0 ? "needs root (loop devices)" : (missingTool(TOOLS) ?? "");

const run = (cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env) =>
  execFileSync(cmd, args, { timeout: 300_000, stdio: ["ignore", "pipe", "pipe"], env, maxBuffer: 64 * MiB });
const sh = (script: string) => run("sh", ["-c", script]);

// The largest real pictures here (PNG or JPEG).
function realPictures(): string[] {
  return sh(
    "find /usr/share /usr/lib -xdev -type f \\( -iname '*.png' -o -iname '*.jpg' \\) -size +200k 2>/dev/null | xargs -r ls -S | head -20",
  )
    .toString()
    .trim()
    .split("\n")
    .filter(Boolean);
}
const q = (s: string) => `'${s.replace(/'/g, "'\\''")}'`;
const decoderOf = (src: string) => (/\.png$/i.test(src) ? "pngtopnm" : "djpeg");

// The largest real picture here, scaled to widths that give photos of
// 7.5–8 MiB at cjpeg's quality 99, full chroma: `count` of them, each a few
// pixels narrower than the one before.
function makePhotos(dir: string, count: number): string[] {
  const found = realPictures();
  const fits = (f: string) => statSync(f).size >= 7.5 * MiB && statSync(f).size < 8 * MiB;
  for (const src of found) {
    const dec = decoderOf(src);
    const make = (width: number, out: string) =>
      spawnSync("sh", ["-c", `${dec} ${q(src)} | pamdepth 255 | pamscale -width ${width} | cjpeg -quality 99 -sample 1x1 > ${q(out)}`], {
        timeout: 300_000,
      }).status === 0;
    let width = 9000;
    const first = join(dir, "photo1.jpg");
    for (let step = 0; step < 8; step++) {
      if (!make(width, first)) break;
      const size = statSync(first).size;
      if (fits(first)) {
        const out = [first];
        for (let i = 1; i < count; i++) {
          const f = join(dir, `photo${i + 1}.jpg`);
          if (!make(width - 8 * i, f) || !fits(f)) throw new Error(`photo ${i + 1} did not come out at 7.5–8 MiB`);
          out.push(f);
        }
        return out;
      }
      if (size < 200_000) break; // not a picture that scales into a photo
      width = Math.round(width * Math.sqrt((7.75 * MiB) / size));
    }
  }
  throw new Error("no picture here made a photo of 7.5–8 MiB");
}

interface Timing {
  total: number; // click to the painted image
  answer: number; // click to the answer's headers (the bridge and its command)
  parsed: number; // click to the answer read and parsed
  shown: number; // click to the <img> in the page
  loaded: number; // click to the image's load event (its bytes read, before it is decoded)
  painted: "element-timing" | "decode";
}

// In the page: times the next click to the first frame that paints the
// preview image (Element Timing's render time; an <img> that appears gets
// the attribute before its first paint), with the answer's arrival on the way.
async function timeNextPreview(page: Page, selector: string): Promise<void> {
  await page.evaluate((sel) => {
    const w = window as unknown as Record<string, unknown>;
    w.kdTiming = null;
    w.kdImg = null;
    const marks: Record<string, number> = {};
    if (!w.kdFetch) {
      w.kdFetch = window.fetch;
      window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
        const preview = typeof init?.body === "string" && init.body.includes('"get_file_preview"');
        const res = await (w.kdFetch as typeof fetch)(input, init);
        if (!preview) return res;
        const m = w.kdMarks as Record<string, number>;
        m.answer = performance.now();
        const json = res.json.bind(res);
        res.json = async () => {
          const v = await json();
          m.parsed = performance.now();
          return v;
        };
        return res;
      };
    }
    w.kdMarks = marks;
    const kinds: string[] = [];
    w.kdKinds = kinds;
    const ko = new MutationObserver(() => {
      const all = [...document.querySelectorAll('[data-testid="preview-body"]')].map((b) => b.getAttribute("data-kind")).join("+");
      const k = all === "" ? "none" : all;
      if (kinds[kinds.length - 1]?.split("@")[0] !== k) kinds.push(`${k}@${Math.round(performance.now() - (marks.click ?? 0))}`);
    });
    ko.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-kind"] });
    document.addEventListener("click", () => (marks.click = performance.now()), { once: true, capture: true });
    // This round's: the observers and the late timer of a round before
    // would otherwise hand the next round their timing.
    const round = ((w.kdRound as number | undefined) ?? 0) + 1;
    w.kdRound = round;
    const done = (at: number, how: string) => {
      if (w.kdTiming || w.kdRound !== round) return;
      w.kdTiming = {
        total: at - marks.click,
        answer: marks.answer - marks.click,
        parsed: marks.parsed - marks.click,
        shown: marks.shown - marks.click,
        loaded: marks.loaded - marks.click,
        painted: how,
      };
    };
    const po = new PerformanceObserver((list) => {
      for (const e of list.getEntries() as (PerformanceEntry & { element?: Element | null; renderTime?: number; loadTime?: number })[]) {
        // Only this round's image: the last round's may report late.
        if (e.element && e.element === w.kdImg) {
          po.disconnect();
          done(e.renderTime || e.loadTime || e.startTime, "element-timing");
        }
      }
    });
    po.observe({ type: "element", buffered: false });
    const mo = new MutationObserver(() => {
      const img = document.querySelector<HTMLImageElement>(sel);
      if (!img?.closest('[data-kind="image"]')) return;
      mo.disconnect();
      w.kdImg = img;
      marks.shown = performance.now();
      img.setAttribute("elementtiming", "kd-preview");
      if (img.complete) marks.loaded = marks.shown;
      else img.addEventListener("load", () => (marks.loaded = performance.now()), { once: true });
      // A fallback where Element Timing reports nothing within 3 s: the end
      // of the first frame after the image was decoded.
      void img.decode().then(
        () =>
          requestAnimationFrame(() =>
            setTimeout(() => {
              const at = performance.now();
              setTimeout(() => done(at, "decode"), 3000);
            }, 0),
          ),
        () => undefined,
      );
    });
    mo.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["src"] });
  }, selector);
}

async function takeTiming(page: Page): Promise<Timing> {
  const handle = await page.waitForFunction(() => (window as unknown as { kdTiming: unknown }).kdTiming, null, { timeout: 60_000 });
  return (await handle.jsonValue()) as Timing;
}

// The browser's own figure for a photo: served by a plain local web server
// into an <img> of the preview's size on a page of its own, `rounds` times
// after a first (each address new, so nothing is shown from a cache):
// from setting the address to the frame that paints it.
async function chromiumAlone(h: Harness, bytes: Buffer, rounds: number): Promise<number[]> {
  const server = createServer((req, res) => {
    if (req.url?.startsWith("/photo.jpg")) {
      res.writeHead(200, { "Content-Type": "image/jpeg", "Cache-Control": "no-store", "Content-Length": bytes.length });
      res.end(bytes);
    } else {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end('<!doctype html><body style="margin:0"><div id="box" style="width:896px;height:560px;display:flex;align-items:center;justify-content:center"></div></body>');
    }
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const peer = await h.context.newPage();
  try {
    await peer.goto(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`);
    const runs: number[] = [];
    for (let i = 0; i <= rounds; i++) {
      const ms = await peer.evaluate(
        (n) =>
          new Promise<number>((resolve) => {
            const box = document.getElementById("box")!;
            box.textContent = "";
            const t0 = performance.now();
            const po = new PerformanceObserver((list) => {
              for (const e of list.getEntries() as (PerformanceEntry & { renderTime?: number; loadTime?: number })[]) {
                po.disconnect();
                resolve((e.renderTime || e.loadTime || e.startTime) - t0);
              }
            });
            po.observe({ type: "element", buffered: false });
            const img = document.createElement("img");
            img.setAttribute("elementtiming", "peer");
            img.style.cssText = "max-height:70vh;max-width:100%;object-fit:contain";
            img.src = `/photo.jpg?${n}`;
            box.appendChild(img);
          }),
        i,
      );
      if (i > 0) runs.push(ms);
    }
    return runs;
  } finally {
    await peer.close();
    server.close();
  }
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};
const fmt = (label: string, xs: number[]) => {
  const k = stats(xs);
  return `${label}: min ${k.min.toFixed(1)} ms, median ${k.median.toFixed(1)} ms, max ${k.max.toFixed(1)} ms`;
};

function dropCaches(): void {
  spawnSync("sync", [], { timeout: 60_000 });
  spawnSync("sh", ["-c", "echo 3 > /proc/sys/vm/drop_caches"], { timeout: 60_000 });
}

describe.skipIf(why !== "")("preview of an 8 MiB photo in chromium", () => {
  let h: Harness;
  let work = "";
  let device = "";
  let photos: string[] = [];

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "kd-preview-bench-"));
    // One to warm up and to view again, then one per first view.
    photos = makePhotos(work, 1 + WARM + COLD);
    const img = join(work, "fat.img");
    const mib = photos.length * 8 + 16; // FAT16 of 4 KiB clusters holds up to 255 MiB
    if (mib > 255) throw new Error("too many rounds for one FAT16 volume");
    run("mkfs.fat", ["-F", "16", "-s", "8", "-n", "PHOTOS", "-C", img, String(mib * 1024)]);
    const mt = { ...process.env, MTOOLS_SKIP_CHECK: "1" };
    photos.forEach((p, i) => run("mcopy", ["-i", img, p, `::/${photoName(i)}`], mt));
    photos.forEach((_, i) => run("mdel", ["-i", img, `::/${photoName(i)}`], mt));
    device = run("losetup", ["-f", "--show", "-r", img]).toString().trim();
    h = await startHarness();
    await reloadWith(h.page, { language: "en", theme: "light" });
  }, 600_000);

  afterAll(async () => {
    await h?.close();
    if (device) spawnSync("losetup", ["-d", device], { timeout: 30_000 });
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("opens the preview of the deleted photo", async () => {
    const { page } = h;
    const size = statSync(photos[0]).size;
    const card = page.locator(`[data-testid="disk-card"][data-device="${device}"]`);
    await card.waitFor({ timeout: 30_000 });
    await card.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    // The deleted entries' names come from their long names (the short
    // name's first letter is gone): found by their ends.
    const row = (i: number) => page.locator(`[data-testid="file-row"][data-name$="anorama ${i + 1}.jpg"]`).first();
    const open = (i: number) => row(i).getByRole("button", { name: "Open preview" });
    for (let i = 0; i < photos.length; i++) await row(i).waitFor({ timeout: 30_000 });
    const dialog = page.getByTestId("preview-dialog");
    const sel = '[data-testid="preview-dialog"] img';

    const once = async (i: number): Promise<Timing | null> => {
      await timeNextPreview(page, sel);
      await open(i).click();
      const t = await takeTiming(page);
      const kind = await page.getByTestId("preview-body").getAttribute("data-kind");
      if (kind !== "image") {
        // Should not happen (the timing is taken from this round's image
        // only); said, and the round left out.
        const kinds = await page.evaluate(() => (window as unknown as { kdKinds: string[] }).kdKinds);
        const bodies = await page.evaluate(() =>
          [...document.querySelectorAll('[data-testid="preview-body"]')].map((b) => `${b.getAttribute("data-kind")}:${b.closest('[data-testid="preview-dialog"]')?.textContent?.slice(0, 60)}`),
        );
        console.log(`  preview bodies now: ${JSON.stringify(bodies)}`);
        console.log(`round left out: the preview of photo ${i + 1} shows "${kind}" (${JSON.stringify(t)}; ${kinds.join(" ")})`);
        await page.locator('[data-testid="preview-body"][data-kind="image"]').waitFor({ timeout: 60_000 });
      }
      const width = await page.locator(sel).evaluate((el) => (el as HTMLImageElement).naturalWidth);
      if (width === 0) throw new Error("the preview image did not decode");
      await page.getByRole("button", { name: "Close preview" }).click();
      await dialog.waitFor({ state: "detached" });
      return kind === "image" ? t : null;
    };
    const push = (list: Timing[], t: Timing | null) => t && list.push(t);

    // The command alone, as the page sends it (its arguments taken from the
    // page's first request): the back end's share of the time.
    const sent = page.waitForRequest((r) => r.url().endsWith("/invoke") && (r.postData() ?? "").includes('"get_file_preview"'));
    // The first: the bridge's code and the page's paths warm up.
    await open(0).click();
    await page.locator('[data-testid="preview-body"]:not([data-kind="loading"])').waitFor({ timeout: 120_000 });
    await page.getByRole("button", { name: "Close preview" }).click();
    await dialog.waitFor({ state: "detached" });
    const { args } = JSON.parse((await sent).postData()!) as { args: Record<string, unknown> };
    const direct: number[] = [];
    for (let i = 0; i < WARM; i++) {
      const t0 = performance.now();
      const r = await h.call("get_file_preview", args);
      direct.push(performance.now() - t0);
      if (typeof r.ok !== "string") throw new Error(`get_file_preview answered ${JSON.stringify(r).slice(0, 200)}`);
    }
    console.log(`get_file_preview ${JSON.stringify(args)}: ${direct.map((x) => x.toFixed(0)).join(", ")} ms`);
    // The answer's parts through the bridge, at the page's read-rate limit
    // (its setting, 80 MiB/s unless changed; previews share the scans'
    // limit) and at the highest: the bridge's Server-Timing says how long
    // the command took from its hand-over to the main loop (the dispatcher,
    // the blocking worker, the answer back on the loop) and its JSON text;
    // here the whole answer's arrival over loopback, and node's parse.
    const parts: Record<string, { command: number[]; json: number[]; headers: number[]; body: number[]; parse: number[] }> = {};
    for (const mbPerSec of [80, 2048]) {
      await h.call("set_scan_speed_limit", { mbPerSec });
      const p = (parts[`${mbPerSec} MiB/s`] = { command: [], json: [], headers: [], body: [], parse: [] });
      for (let i = 0; i < WARM; i++) {
        const t0 = performance.now();
        const res = await fetch(`${h.baseUrl}/invoke`, {
          method: "POST",
          headers: { "X-Kelvadrome-Token": h.token, "Content-Type": "application/json" },
          body: JSON.stringify({ cmd: "get_file_preview", args }),
        });
        p.headers.push(performance.now() - t0);
        const text = await res.text();
        p.body.push(performance.now() - t0);
        const t1 = performance.now();
        if (typeof (JSON.parse(text) as { ok?: unknown }).ok !== "string") throw new Error("get_file_preview answered no preview");
        p.parse.push(performance.now() - t1);
        const timing = res.headers.get("Server-Timing") ?? "";
        const dur = (name: string) => Number(new RegExp(`${name};dur=([0-9.]+)`).exec(timing)?.[1] ?? NaN);
        p.command.push(dur("command"));
        p.json.push(dur("json"));
      }
    }
    await h.call("set_scan_speed_limit", { mbPerSec: 80 });
    const answerParts = () => {
      for (const [limit, p] of Object.entries(parts)) {
        console.log(`get_file_preview through the bridge at ${limit}:`);
        console.log(fmt("  the command (dispatcher, worker, answer on the main loop)", p.command));
        console.log(fmt("  its JSON text", p.json));
        console.log(fmt("  request to the answer's headers", p.headers));
        console.log(fmt("  request to the whole answer received", p.body));
        console.log(fmt("  node's JSON parse", p.parse));
      }
    };
    // The same from the page's own fetch, outside the page's code.
    const fromPage: number[] = [];
    for (let i = 0; i < 3; i++) {
      fromPage.push(
        await page.evaluate(
          async ([token, a]) => {
            const t0 = performance.now();
            const res = await fetch("/invoke", {
              method: "POST",
              headers: { "X-Kelvadrome-Token": token, "Content-Type": "application/json" },
              body: JSON.stringify({ cmd: "get_file_preview", args: a }),
            });
            const t1 = performance.now();
            const text = await res.text();
            const t2 = performance.now();
            JSON.parse(text);
            console.log(`page fetch: headers ${t1 - t0} body ${t2 - t1} parse ${performance.now() - t2}`);
            return performance.now() - t0;
          },
          [h.token, args] as const,
        ),
      );
    }
    console.log(`from the page's fetch: ${fromPage.map((x) => x.toFixed(0)).join(", ")} ms`);
    const trace = await startTrace(h.context, page, "preview");
    const warm: Timing[] = [];
    for (let i = 0; i < WARM; i++) push(warm, await once(1 + i));
    await trace.stop();
    const cold: Timing[] = [];
    for (let i = 0; i < COLD; i++) {
      dropCaches();
      push(cold, await once(1 + WARM + i));
    }
    const again: Timing[] = [];
    for (let i = 0; i < WARM; i++) push(again, await once(0));

    // The browser's own figure: the same photo from a plain local web server
    // into an <img> of the same size on a page of its own.
    const bytes = readFileSync(photos[1]);
    const peerRuns = await chromiumAlone(h, bytes, WARM);

    const how = new Set(warm.concat(cold, again).map((t) => t.painted));
    console.log(`photos of ${(size / MiB).toFixed(2)} MiB (${photoName(0)}, ...), painted by ${[...how].join(", ")}`);
    console.log(fmt(`warm, first view, click to painted image (${warm.length})`, warm.map((t) => t.total)));
    console.log(fmt("  of which click to the answer's headers", warm.map((t) => t.answer)));
    console.log(fmt("  click to the answer parsed", warm.map((t) => t.parsed)));
    console.log(fmt("  click to the <img> in the page", warm.map((t) => t.shown)));
    console.log(fmt("  click to the image's load event", warm.map((t) => t.loaded)));
    console.log(fmt("the command alone through the bridge (node's fetch, answer parsed)", direct));
    answerParts();
    if (cold.length > 0) {
      console.log(fmt(`cold, first view, click to painted image (${cold.length})`, cold.map((t) => t.total)));
      console.log(fmt("  of which click to the answer's headers", cold.map((t) => t.answer)));
    }
    console.log(fmt(`warm, viewed again, click to painted image (${again.length})`, again.map((t) => t.total)));
    console.log(fmt(`chromium alone, the photo from a local web server (${WARM})`, peerRuns));
    const ours = stats(warm.map((t) => t.total)).median; // first views
    const theirs = stats(peerRuns).median;
    console.log(`ratio by median, ours (warm first view) / chromium alone: ${(ours / theirs).toFixed(2)}`);
  });
});

// A 28-megapixel photo made from the largest real picture here: scaled to
// 6480 × 4320 (a camera's 3:2), with a sensor's grain added (an upscaled
// picture alone is smoother than any photo, and smaller), at cjpeg's
// quality 92: about 10 MiB, as a camera's.
function make28MegapixelPhoto(dir: string): string {
  const out = join(dir, "harbour-28mp.jpg");
  const d = q(dir);
  for (const src of realPictures()) {
    const ok =
      spawnSync(
        "sh",
        [
          "-c",
          `set -e; ${decoderOf(src)} ${q(src)} | pamdepth 255 | pamscale -width 6480 -height 4320 > ${d}/base.ppm
           for i in 1 2 3; do pgmnoise 6480 4320 | pamfunc -multiplier=0.12 > ${d}/n$i.pgm; done
           pamstack -tupletype RGB ${d}/n1.pgm ${d}/n2.pgm ${d}/n3.pgm > ${d}/grain.pam 2>/dev/null
           pamarith -add ${d}/base.ppm ${d}/grain.pam | pamtopnm | cjpeg -quality 92 > ${q(out)}
           rm -f ${d}/base.ppm ${d}/n?.pgm ${d}/grain.pam`,
        ],
        { timeout: 300_000 },
      ).status === 0;
    if (ok && statSync(out).size > 2 * MiB) return out;
  }
  throw new Error("no picture here made a 28-megapixel photo");
}

const WINDOW_TESTS = process.env.KD_WINDOW_TESTS ?? resolve(__dirname, "../../build/shell/window_tests");
const windowWhy = why !== "" ? why : missingTool(["xvfb-run"]) ?? (spawnSync("test", ["-x", WINDOW_TESTS]).status === 0 ? "" : `needs ${WINDOW_TESTS}`);

describe.skipIf(why !== "")("preview of a 28-megapixel photo, chromium and the window", () => {
  let h: Harness;
  let work = "";
  let device = "";
  let photo = "";

  beforeAll(async () => {
    work = mkdtempSync(join(tmpdir(), "kd-preview28-bench-"));
    photo = make28MegapixelPhoto(work);
    const img = join(work, "card.img");
    run(resolve(__dirname, "../tests/e2e/fixtures/make_photo_card.sh"), [img, "0", "0", photo]);
    device = run("losetup", ["-f", "--show", "-r", img]).toString().trim();
    h = await startHarness();
    await reloadWith(h.page, { language: "en", theme: "light" });
  }, 600_000);

  afterAll(async () => {
    await h?.close();
    if (device) spawnSync("losetup", ["-d", device], { timeout: 30_000 });
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("opens the preview of the deleted 28-megapixel photo", async () => {
    const { page } = h;
    const bytes = readFileSync(photo);
    console.log(`the 28-megapixel photo: ${(bytes.length / MiB).toFixed(2)} MiB`);
    const card = page.locator(`[data-testid="disk-card"][data-device="${device}"]`);
    await card.waitFor({ timeout: 30_000 });
    await card.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    const row = page.locator('[data-testid="file-row"][data-name$="ARBOUR.JPG"]');
    await row.waitFor({ timeout: 30_000 });
    const sel = '[data-testid="preview-dialog"] img';
    const once = async (): Promise<{ t: Timing; size: string }> => {
      await timeNextPreview(page, sel);
      await row.getByRole("button", { name: "Open preview" }).click();
      const t = await takeTiming(page);
      const size = await page.locator(sel).evaluate((el) => `${(el as HTMLImageElement).naturalWidth}×${(el as HTMLImageElement).naturalHeight}`);
      await page.getByRole("button", { name: "Close preview" }).click();
      await page.getByTestId("preview-dialog").waitFor({ state: "detached" });
      return { t, size };
    };
    await once(); // the paths warm up
    const warm: Timing[] = [];
    let shown = "";
    for (let i = 0; i < WARM; i++) {
      const r = await once();
      warm.push(r.t);
      shown = r.size;
    }
    const cold: Timing[] = [];
    for (let i = 0; i < COLD; i++) {
      dropCaches();
      cold.push((await once()).t);
    }

    // Chromium alone: the photo itself from a local web server into an
    // <img> the dialog's size.
    const peerRuns = await chromiumAlone(h, bytes, WARM);

    console.log(`chromium: the preview shows the photo as a ${shown} picture`);
    console.log(fmt(`chromium, warm, click to painted preview (${warm.length})`, warm.map((t) => t.total)));
    console.log(fmt("  of which click to the answer's headers", warm.map((t) => t.answer)));
    if (cold.length > 0) console.log(fmt(`chromium, cold, click to painted preview (${cold.length})`, cold.map((t) => t.total)));
    console.log(fmt(`chromium alone, the 28-megapixel photo itself from a local web server (${WARM})`, peerRuns));
    console.log(`ratio by median, ours (warm) / chromium alone: ${(stats(warm.map((t) => t.total)).median / stats(peerRuns).median).toFixed(2)}`);
  });

  it.skipIf(windowWhy !== "")("opens it in the real window", () => {
    for (const gpu of [false, true]) {
      const r = spawnSync(
        "xvfb-run",
        ["-a", "-s", "-screen 0 1600x1000x24", WINDOW_TESTS, "--gtest_filter=Window.PhotoPreviewDetailsAndDatesAfterARealScan"],
        {
          env: { ...process.env, KD_WINDOW_PHOTO: photo, KD_WINDOW_ROUNDS: String(WARM + 1), ...(gpu ? { KD_WINDOW_GPU: "1" } : {}) },
          encoding: "utf8",
          timeout: 600_000,
        },
      );
      const times = [...(r.stdout ?? "").matchAll(/\[window\] preview of the 28-megapixel photo drawn (\d+)/g)].map((m) => Number(m[1]));
      if (times.length < 2) {
        console.log(`the window test gave no figures (${r.status}): ${(r.stdout ?? "").slice(-2000)}`);
        continue;
      }
      console.log(fmt(`the window${gpu ? " (WebKit's own painting)" : " (painted on the CPU)"}, click to drawn preview, after the first (${times.length - 1})`, times.slice(1)));
    }
  });
});
