// A scan played back to the page: the page runs as shipped, through the test
// bridge, but its disk list and its scan are answered here, and the scan's
// events are streamed from a local server in place of the bridge's event
// stream.  For flows and benchmarks of what the page does with many entries
// (a real scan of 200,000 files would take a disk image of its own).
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

import { expect } from "vitest";

import type { Harness } from "./harness";
import { reloadWith } from "./looks";

export interface PlayedEntry {
  record_number: number;
  name: string;
  path: string;
  size: number;
  is_dir: boolean;
  deleted: boolean;
  created: number | null;
  modified: number | null;
  recoverability_score: number;
  source: string;
}

export const PLAYBACK_DEVICE = "/dev/kd-playback";

export const playbackDisk = {
  device_path: PLAYBACK_DEVICE,
  index: 0,
  model: "Played-back disk",
  size_bytes: 64 << 30,
  media_type: "Ssd",
  is_system_disk: false,
  serial: null,
  firmware: null,
  bus: "Virtual",
  logical_sector_size: 512,
  physical_sector_size: 512,
  volumes: [
    {
      volume_path: `${PLAYBACK_DEVICE}1`,
      drive_letter: null,
      label: "PLAYBACK",
      filesystem: "Ntfs",
      size_bytes: 64 << 30,
      free_bytes: 1 << 30,
      is_in_use: true,
      trim_enabled: null,
      disk_index: 0,
      serial_number: null,
      cluster_size: 4096,
    },
  ],
};

export interface Playback {
  // The entries the next scan finds, sent in batches of `batch`.
  setEntries(entries: PlayedEntry[], batch?: number): void;
  close(): Promise<void>;
}

// Routes the page's events and its disk and scan commands; every other
// command goes to the bridge.  Install before the page is (re)loaded.
export async function startPlayback(h: Harness): Promise<Playback> {
  let stream: ServerResponse | null = null;
  let entries: PlayedEntry[] = [];
  let batch = 1000;
  const server = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "application/x-ndjson", "X-Kelvadrome-Event-Seq": "0" });
    res.flushHeaders();
    stream?.end();
    stream = res;
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const port = (server.address() as AddressInfo).port;
  await h.page.route("**/events", (route) => route.continue({ url: `http://127.0.0.1:${port}/events` }));
  await h.page.route("**/invoke", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}") as { cmd?: string };
    if (body.cmd === "list_disks") return route.fulfill({ json: { ok: [playbackDisk] } });
    if (body.cmd === "scan_disk") {
      const send = (payload: unknown) => stream?.write(JSON.stringify({ event: "scan-event", payload }) + "\n");
      send({ type: "Started", data: { phase: "mft", total_bytes: playbackDisk.size_bytes } });
      for (let i = 0; i < entries.length; i += batch) send({ type: "EntryBatch", data: entries.slice(i, i + batch) });
      send({ type: "Finished", data: { entries_found: entries.length, elapsed_ms: 1 } });
      return route.fulfill({ json: { ok: null } });
    }
    return route.continue();
  });
  return {
    setEntries(next, size = 1000) {
      entries = next;
      batch = size;
    },
    async close() {
      stream?.end();
      await new Promise<void>((r) => server.close(() => r()));
    },
  };
}

// A played-back scan of `list` as a person starts one: the page reloaded
// with `settings` at 1280 × 800, the played-back disk chosen and scanned,
// until the review counts the list's files and has drawn.
export async function playScan(
  h: Harness,
  play: Playback,
  list: PlayedEntry[],
  settings: { language?: "en" | "it"; theme?: string } = { language: "en", theme: "light" },
): Promise<void> {
  const { page } = h;
  play.setEntries(list);
  await page.setViewportSize({ width: 1280, height: 800 });
  await reloadWith(page, settings);
  const card = page.locator(`[data-testid="disk-card"][data-device="${PLAYBACK_DEVICE}"]`);
  await card.waitFor({ timeout: 20_000 });
  await card.getByTestId("disk-choose").click();
  await page.getByTestId("start-scan").click();
  await page.getByTestId("review-screen").waitFor({ timeout: 120_000 });
  const files = list.filter((e) => !e.is_dir).length; // the count leaves folders out
  const it = settings.language === "it";
  const total = `${new Intl.NumberFormat(it ? "it-IT" : "en-US").format(files)} ${it ? "in tutto" : "total"}`;
  await expect.poll(() => page.getByTestId("filter-count").textContent(), { timeout: 60_000 }).toBe(total);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
