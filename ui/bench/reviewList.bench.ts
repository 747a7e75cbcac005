// The review list of 200,000 entries in chromium: the time from a key press
// in the search field to the painted, filtered list (in the scan's order and
// sorted by name), from a click on a column head to the painted, sorted
// list, and the frames while the list scrolls.  The page runs as shipped,
// through the test bridge; only the scan is played back: its command is
// answered here and its events (200 batches of 1,000 entries) are streamed
// from a local server in place of the bridge's event stream.  Run by hand (KD_BENCH_TRACE=DIR adds chromium's
// traces of the typing and of the scrolling, see ./trace.ts):
//   KD_TESTBRIDGE=... npx vitest run --config vitest.bench.config.ts bench/reviewList.bench.ts
import { afterAll, beforeAll, describe, it } from "vitest";

import { startHarness, type Harness } from "../tests/e2e/harness";
import { reloadWith } from "../tests/e2e/looks";
import { PLAYBACK_DEVICE as DEVICE, startPlayback, type Playback, type PlayedEntry as Entry } from "../tests/e2e/playback";
import { folded, naturalCompare } from "../src/screens/review/sort";
import { startTrace } from "./trace";

const N = 200_000;
const EXT = ["jpg", "png", "txt", "docx", "pdf", "mp4", "zip", "dll", "log", "bin", "json", "mp3"];
function makeEntries(): Entry[] {
  const out: Entry[] = [];
  let seed = 12345;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
  for (let i = 0; i < N; i++) {
    const dir = i % 50 === 0;
    const folder = `\\Users\\user${i % 97}\\Documents\\project${i % 389}`;
    const name = dir ? `folder${i}` : `file_${i}_${Math.floor(rnd() * 1e6)}.${EXT[i % EXT.length]}`;
    out.push({
      record_number: i + 64,
      name,
      path: `${folder}\\${name}`,
      size: dir ? 0 : Math.floor(rnd() * 50 * 1_048_576),
      is_dir: dir,
      deleted: true,
      created: null,
      modified: i % 11 === 0 ? null : 1_600_000_000 + Math.floor(rnd() * 1e8),
      recoverability_score: Math.floor(rnd() * 101),
      source: i % 5 === 3 ? "NtfsIndex" : "NtfsMft",
    });
  }
  return out;
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return { min: s[0], median: s[Math.floor(s.length / 2)], max: s[s.length - 1] };
};

describe("review list of 200,000 entries in chromium", () => {
  let h: Harness;
  let play: Playback;
  const entries = makeEntries();

  beforeAll(async () => {
    h = await startHarness();
    play = await startPlayback(h);
    play.setEntries(entries);
    await reloadWith(h.page, { language: "en", theme: "light" });
  });
  afterAll(async () => {
    await h?.close();
    await play?.close();
  });

  it("filters on each key press and scrolls", async () => {
    const { page } = h;
    const card = page.locator(`[data-testid="disk-card"][data-device="${DEVICE}"]`);
    await card.waitFor({ timeout: 20_000 });
    await card.getByTestId("disk-choose").click();
    await page.getByTestId("start-scan").click();
    await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
    await page.getByTestId("file-row").first().waitFor();
    const search = page.getByPlaceholder("Search recovered files by name or path…");

    // Each key press: from the key event's time stamp (so a busy main thread's
    // delay before the keydown runs counts too) to the end of the first frame
    // whose paint holds the count expected for the text so far: the count is
    // checked at each frame's start, and a task queued then runs once that
    // frame is painted.
    const files = entries.filter((e) => !e.is_dir).length;
    const fmt = (n: number) => new Intl.NumberFormat("en-US").format(n);
    const expected = (q: string) => {
      const l = q.toLowerCase();
      const shown = entries.filter((e) => !e.is_dir && (e.name.toLowerCase().includes(l) || e.path.toLowerCase().includes(l))).length;
      return q === "" ? `${fmt(files)} total` : `${fmt(shown)} of ${fmt(files)} match`;
    };
    // The order a column head gives (folders first, equal entries in
    // arrival order), for the first rows.
    const order = (key: "name" | "size" | "modified") => {
      const keys = entries.map((e) => (key === "name" ? folded(e.name.toLowerCase()) : ""));
      const num = (e: Entry) => (key === "size" ? -e.size : e.modified === null ? Infinity : -e.modified);
      return entries
        .map((e, i) => i)
        .sort((a, b) => {
          const d = Number(!entries[a].is_dir) - Number(!entries[b].is_dir);
          if (d) return d;
          if (key === "name") return naturalCompare(keys[a], keys[b]) || a - b;
          return num(entries[a]) - num(entries[b]) || a - b;
        })
        .slice(0, 8)
        .map((i) => entries[i].name);
    };
    // A click on a head: from the click event's time stamp to the end of the
    // first frame whose rows are the new order's first ones (want; without
    // it the click is only made).
    const sortTimes: Record<string, number[]> = {};
    const sortBy = async (key: "name" | "size" | "modified", want: string[], dir: string) => {
      await page.evaluate((names) => {
        const w = window as unknown as { kdClickAt?: number; kdSorted?: Promise<number> };
        w.kdClickAt = undefined;
        document.addEventListener("click", (e) => (w.kdClickAt = e.timeStamp), { once: true, capture: true });
        const shows = () =>
          names.every((n, i) => document.querySelector(`[data-testid="file-row"][aria-posinset="${i + 1}"]`)?.getAttribute("data-name") === n);
        w.kdSorted = new Promise<number>((resolve) => {
          const check = () => {
            if (w.kdClickAt !== undefined && shows()) setTimeout(() => resolve(performance.now() - (w.kdClickAt ?? 0)), 0);
            else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        });
      }, want);
      await page.getByTestId(`sort-${key}`).click();
      const ms = await page.evaluate(() => (window as unknown as { kdSorted: Promise<number> }).kdSorted);
      if (want.length > 0) (sortTimes[`${key} ${dir}`] ??= []).push(ms);
      await page.locator(`[data-testid="sort-${key}"][data-sort="${dir}"]`).waitFor();
    };

    const typeWords = async (label: string) => {
      const times: number[] = [];
      const inDocTimes: number[] = [];
      const typing = await startTrace(h.context, page, `review-typing-${label.replace(/\W+/g, "-")}`);
      for (const word of ["project12", "file_1999", "zzz"]) {
        await search.fill("");
        await page.getByTestId("filter-count").filter({ hasText: expected("") }).waitFor();
        let typed = "";
        for (const ch of word) {
          typed += ch;
          const want = expected(typed);
          // Watched from before the key press (a frame painted before the
          // test's next message reaches the page counts as soon as it comes):
          // the first frame whose start finds the new count, and on the way
          // when that count was put into the document (the page's work done,
          // the browser's frame still to come).
          await page.evaluate(
            ([text, query]) => {
              const w = window as unknown as { kdKeyAt?: number; kdInDoc?: number; kdPainted?: Promise<[number, number]> };
              w.kdInDoc = undefined;
              w.kdKeyAt = undefined;
              document.addEventListener("keydown", (e) => (w.kdKeyAt = e.timeStamp), { once: true, capture: true });
              const shows = () => {
                const count = document.querySelector('[data-testid="filter-count"]');
                return count?.textContent === text && count.getAttribute("data-query") === query;
              };
              const mo = new MutationObserver(() => {
                if (shows()) {
                  w.kdInDoc = performance.now();
                  mo.disconnect();
                }
              });
              mo.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["data-query"] });
              w.kdPainted = new Promise<[number, number]>((resolve) => {
                const check = () => {
                  if (w.kdKeyAt !== undefined && shows()) {
                    setTimeout(() => {
                      const at = w.kdKeyAt ?? 0;
                      resolve([performance.now() - at, (w.kdInDoc ?? performance.now()) - at]);
                    }, 0);
                  } else requestAnimationFrame(check);
                };
                requestAnimationFrame(check);
              });
            },
            [want, typed] as const,
          );
          await search.press(ch);
          const [ms, inDoc] = await page.evaluate(() => (window as unknown as { kdPainted: Promise<[number, number]> }).kdPainted);
          times.push(ms);
          inDocTimes.push(inDoc);
        }
      }
      await typing.stop();
      const k = stats(times);
      console.log(`${label}: key press to painted list (${times.length} presses): min ${k.min.toFixed(1)} ms, median ${k.median.toFixed(1)} ms, max ${k.max.toFixed(1)} ms`);
      const d = stats(inDocTimes);
      console.log(`  of which key press to the new count in the document: min ${d.min.toFixed(1)} ms, median ${d.median.toFixed(1)} ms, max ${d.max.toFixed(1)} ms`);
      console.log(`  each press (painted/in document): ${times.map((t, i) => `${t.toFixed(0)}/${inDocTimes[i].toFixed(0)}`).join(" ")}`);
    };
    await typeWords("in the scan's order");
    // Each column's first click, then the first sort again (its order is
    // known by then), then typing while sorted by name.
    await search.fill("");
    await page.getByTestId("filter-count").filter({ hasText: expected("") }).waitFor();
    await sortBy("name", order("name"), "asc");
    await sortBy("name", [], "desc");
    await sortBy("name", [], "none");
    await sortBy("size", order("size"), "desc");
    await sortBy("size", [], "asc");
    await sortBy("size", [], "none");
    await sortBy("modified", order("modified"), "desc");
    await sortBy("modified", [], "asc");
    await sortBy("modified", [], "none");
    await sortBy("name", order("name"), "asc");
    for (const [what, xs] of Object.entries(sortTimes)) console.log(`click on the head, by ${what}, to the painted list: ${xs.map((x) => x.toFixed(0)).join(", ")} ms (first, then again)`);
    await typeWords("sorted by name");
    await search.fill("");
    await page.getByTestId("filter-count").filter({ hasText: expected("") }).waitFor();
    await sortBy("name", [], "desc");
    await sortBy("name", [], "none");

    // Scrolling the whole list: frames and long animation frames.
    await search.fill("");
    await page.getByTestId("filter-count").filter({ hasText: expected("") }).waitFor();
    // The user's wheel over the list, 600 pixels (10 rows) every 16 ms for
    // 4 s, while the page records the gap between its frames.
    const box = (await page.getByTestId("file-list").boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const scrolling = await startTrace(h.context, page, "review-scrolling");
    const recording = page.evaluate(
      () =>
        new Promise<{ frames: number; long: number; worst: number; p95: number }>((resolve) => {
          const gaps: number[] = [];
          const t0 = performance.now();
          let last = t0;
          const step = () => {
            const now = performance.now();
            gaps.push(now - last);
            last = now;
            if (now - t0 < 4000) requestAnimationFrame(step);
            else {
              const s = gaps.slice(1).sort((a, b) => a - b);
              resolve({ frames: s.length, long: s.filter((g) => g > 50).length, worst: s[s.length - 1], p95: s[Math.floor(s.length * 0.95)] });
            }
          };
          requestAnimationFrame(step);
        }),
    );
    const until = Date.now() + 4000;
    while (Date.now() < until) {
      await page.mouse.wheel(0, 600);
      await new Promise((r) => setTimeout(r, 16));
    }
    const scroll = await recording;
    await scrolling.stop();
    const scrolled = await page.getByTestId("file-row").first().getAttribute("data-name");
    console.log(
      `wheel scrolling for 4 s (${scroll.frames} frames, first row now ${scrolled}): ${scroll.long} frames over 50 ms, 95th percentile ${scroll.p95.toFixed(1)} ms, worst ${scroll.worst.toFixed(1)} ms`,
    );
  });
});
