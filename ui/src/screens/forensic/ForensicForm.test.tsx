// The forensic form with a scripted back end, for what a run on a sound
// disk never shows: the retry pass with the bytes still to retry, a log whose
// last acquisition never finished, and a re-hash's progress events arriving
// late.  (The browser flow drives the real back end through a whole run.)
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { useTransportForTests, type DiskInfo, type ImageManifest, type LogVerdict, type RehashOutcome, type VolumeInfo } from "../../bridge";
import type { EventCallback, Transport } from "../../bridge/transport";
import { I18nProvider } from "../../frame/i18n";
import { updateSettings } from "../../frame/settings";
import { ForensicForm } from "./ForensicForm";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const MB = 1024 * 1024;
const VOLUME: VolumeInfo = {
  volume_path: "/dev/loop7",
  drive_letter: null,
  label: "EVIDENCE",
  filesystem: "Fat32",
  size_bytes: 8 * MB,
  free_bytes: 0,
  is_in_use: false,
  trim_enabled: null,
  disk_index: 0,
  serial_number: null,
  cluster_size: 4096,
};
const DISK: DiskInfo = {
  device_path: "/dev/loop7",
  index: 0,
  model: "Loop",
  size_bytes: 8 * MB,
  media_type: "Unknown",
  is_system_disk: false,
  volumes: [VOLUME],
  serial: null,
  firmware: null,
  bus: "loop",
  logical_sector_size: 512,
  physical_sector_size: 512,
};
const IMAGE = "/cases/K-1/K-1.img";
const MANIFEST: ImageManifest = { imagePath: IMAGE, imageLen: 8 * MB, sha256: "ab".repeat(32), verified: true, unreadable: [] };
const UNFINISHED: LogVerdict = {
  status: "valid",
  entries: 7,
  last_hash: "cd".repeat(32),
  unfinished: { seq: 3, image: "/cases/K-1/K-1 (incomplete).img" },
};
const OUTCOME: RehashOutcome = {
  imagePath: IMAGE,
  length: 8 * MB,
  sha256: "ab".repeat(32),
  manifestSha256: "ab".repeat(32),
  manifestMatch: true,
  logSha256: "ab".repeat(32),
  logMatch: true,
  entry: 9,
};

// An answer the test gives when it chooses to.
function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("the forensic form", () => {
  let host: HTMLDivElement;
  let root: Root;
  let emit: EventCallback = () => undefined;
  let acquired = later<ImageManifest>();
  let rehashed = later<RehashOutcome>();
  let verdicts: LogVerdict[] = [];

  const settle = () => act(async () => new Promise((r) => setTimeout(r, 20)));
  const q = (id: string) => host.querySelector<HTMLElement>(`[data-testid="${id}"]`);
  const text = (id: string) => q(id)?.textContent ?? null;
  const click = async (el: HTMLElement | null) => {
    expect(el).not.toBeNull();
    await act(async () => el!.click());
    await settle();
  };
  const type = async (id: string, value: string) => {
    const el = host.querySelector<HTMLInputElement | HTMLTextAreaElement>(`#${id}`)!;
    Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!.call(el, value);
    await act(async () => el.dispatchEvent(new Event("input", { bubbles: true })));
  };
  const progress = (payload: unknown) => act(async () => emit("forensic-progress", payload));

  const startRun = async () => {
    await act(async () =>
      root.render(
        <I18nProvider>
          <ForensicForm volume={VOLUME} disk={DISK} />
        </I18nProvider>,
      ),
    );
    await settle();
    await type("forensic-case", "K-1");
    await type("forensic-examiner", "A. Rossi");
    await type("forensic-authority", "Warrant 41");
    await click(q("forensic-consent"));
    await click([...host.querySelectorAll("button")].find((b) => b.textContent === "Choose the case folder")!);
    await click(q("forensic-start"));
  };

  beforeEach(() => {
    updateSettings({ language: "en" });
    Element.prototype.scrollIntoView = () => undefined; // jsdom has no layout
    acquired = later();
    rehashed = later();
    verdicts = [UNFINISHED];
    const t: Transport = {
      kind: "http",
      invoke: async (cmd) => {
        switch (cmd) {
          case "plugin:event|listen":
            return 1;
          case "plugin:event|unlisten":
            return null;
          case "plugin:dialog|open":
            return "/cases";
          case "forensic_acquire":
            return acquired.promise;
          case "forensic_verify_log":
            return verdicts.shift();
          case "forensic_rehash_image":
            return rehashed.promise;
        }
        throw `Command ${cmd} not found`;
      },
      onEvent: (cb) => (emit = cb),
      ready: async () => undefined,
    };
    useTransportForTests(t);
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    host.remove();
  });

  it("names the pass a run is in, with the bytes it has still to retry", async () => {
    await startRun();
    expect(q("forensic-progress")).not.toBeNull();
    for (const [payload, shown] of [
      [{ done: 6 * MB, total: 8 * MB, pass: "retry", retryBytes: 1.5 * MB }, "Going back to the ranges skipped past failing reads · 1.5 MB still to retry"],
      [{ done: 6 * MB, total: 8 * MB, pass: "scrape", retryBytes: 4096 }, "Reading what is left of them sector by sector · 4.0 KB still to retry"],
      [{ done: 8 * MB, total: 8 * MB, pass: "verify", retryBytes: 0 }, "Reading the image back from the disk to verify it"],
      [{ done: 8 * MB, total: 8 * MB, pass: "something new" }, null],
      [{ done: 8 * MB, total: 8 * MB }, null],
    ] as const) {
      await progress(payload);
      expect(text("forensic-pass")).toBe(shown);
    }
  });

  it("names an unfinished acquisition beside the log check, and hashes the image again without a late event bringing its line back", async () => {
    await startRun();
    await act(async () => acquired.resolve(MANIFEST));
    await settle();
    expect(q("forensic-result")).not.toBeNull();
    expect(host.querySelector('[data-testid="forensic-chain"] [data-state="intact"]')).not.toBeNull();
    expect(text("forensic-chain-unfinished")).toBe(
      "An acquisition in this log never finished (entry 3): its image /cases/K-1/K-1 (incomplete).img was not completed.",
    );

    await click(q("forensic-rehash"));
    expect(text("forensic-rehashing")).toBe("Hashing the image again… 0 B of 8.0 MB");
    expect((q("forensic-rehash") as HTMLButtonElement).disabled).toBe(true);
    expect((q("forensic-report") as HTMLButtonElement).disabled).toBe(true);
    await progress({ done: 4 * MB, total: 8 * MB, pass: "rehash", retryBytes: 0 });
    expect(text("forensic-rehashing")).toBe("Hashing the image again… 4.0 MB of 8.0 MB");
    await progress({ done: 1 * MB, total: 8 * MB, pass: "copy", retryBytes: 0 }); // no run: nothing moves
    expect(q("forensic-progress")).toBeNull();

    verdicts = [{ status: "valid", entries: 9, last_hash: "ef".repeat(32) }];
    await act(async () => rehashed.resolve(OUTCOME));
    await settle();
    expect(q("forensic-rehashing")).toBeNull();
    expect(text("forensic-rehash-result")).toBe(
      `The image file still matches its manifest and the case log (SHA-256 ${"ab".repeat(32)}). Recorded in the case log as entry 9.`,
    );
    expect(q("forensic-chain-unfinished")).toBeNull(); // the log checked again after the re-hash
    await progress({ done: 8 * MB, total: 8 * MB, pass: "rehash", retryBytes: 0 });
    expect(q("forensic-rehashing")).toBeNull();
    expect((q("forensic-rehash") as HTMLButtonElement).disabled).toBe(false);
  });
});
