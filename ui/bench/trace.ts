// Chromium's own trace of a page benchmark (CDP Tracing), on request: with
// KD_BENCH_TRACE=DIR each measured part writes DIR/<name>.json (open it in
// chromium's performance panel) and prints where the renderer's main thread
// spent its time: the long tasks, the busiest kinds of work, and the page's
// functions with the most time of their own (V8's sampling profiler, also
// written as DIR/<name>.cpuprofile).
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import type { BrowserContext, Page } from "playwright-core";

const CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.frame",
  "blink.user_timing",
  "v8.execute",
  "v8",
  "cc",
  "blink",
].join(",");

interface TraceEvent {
  name: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  args?: { name?: string; data?: Record<string, unknown> };
}

export interface Trace {
  stop(): Promise<void>;
}

export async function startTrace(context: BrowserContext, page: Page, name: string): Promise<Trace> {
  const dir = process.env.KD_BENCH_TRACE;
  if (!dir) return { stop: async () => undefined };
  const cdp = await context.newCDPSession(page);
  const events: TraceEvent[] = [];
  cdp.on("Tracing.dataCollected", (e: { value: TraceEvent[] }) => events.push(...e.value));
  await cdp.send("Tracing.start", { traceConfig: { includedCategories: CATEGORIES.split(",") }, transferMode: "ReportEvents" });
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 250 });
  await cdp.send("Profiler.start");
  return {
    async stop() {
      const { profile } = (await cdp.send("Profiler.stop")) as { profile: CpuProfile };
      const done = new Promise<void>((r) => cdp.once("Tracing.tracingComplete", () => r()));
      await cdp.send("Tracing.end");
      await done;
      await cdp.detach();
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, `${name}.json`), JSON.stringify({ traceEvents: events }));
      writeFileSync(join(dir, `${name}.cpuprofile`), JSON.stringify(profile));
      summarise(name, events);
      selfTimes(profile);
    },
  };
}

// The renderer's main thread: its thread name is CrRendererMain.
function summarise(name: string, events: TraceEvent[]): void {
  const mains = new Set(
    events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`),
  );
  const onMain = events.filter((e) => e.ph === "X" && mains.has(`${e.pid}:${e.tid}`) && (e.dur ?? 0) > 0);
  const tasks = onMain.filter((e) => e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask");
  const long = tasks.filter((e) => (e.dur ?? 0) > 50_000).length;
  const busy = new Map<string, number>();
  for (const e of onMain) {
    if (e.name === "RunTask" || e.name === "ThreadControllerImpl::RunTask") continue;
    busy.set(e.name, (busy.get(e.name) ?? 0) + (e.dur ?? 0));
  }
  const top = [...busy.entries()].sort((a, b) => b[1] - a[1]).slice(0, 14);
  console.log(`trace ${name}: ${tasks.length} main-thread tasks, ${long} over 50 ms; inclusive time by kind:`);
  for (const [n, us] of top) console.log(`  ${(us / 1000).toFixed(1).padStart(8)} ms  ${n}`);
}

interface CpuProfile {
  nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number; columnNumber: number } }[];
  samples: number[];
  timeDeltas: number[];
}

function selfTimes(p: CpuProfile): void {
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const self = new Map<string, number>();
  for (let i = 0; i < p.samples.length; i++) {
    const f = byId.get(p.samples[i])?.callFrame;
    if (!f) continue;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (p.timeDeltas[i] ?? 0));
  }
  console.log("  self time by function:");
  for (const [k, us] of [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 16)) {
    console.log(`  ${(us / 1000).toFixed(1).padStart(8)} ms  ${k}`);
  }
}
