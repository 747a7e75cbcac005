// The shared fetches of the disk list and the analysis settings, with a
// scripted back end: what a failure leaves on screen, when the list is
// replaced, and which of two overlapping answers counts.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { useTransportForTests, type DiskInfo } from "../bridge";
import type { Transport } from "../bridge/transport";
import { useAnalysisSettings, type AnalysisSettings } from "./useAnalysisSettings";
import { useDiskList, type DiskList } from "./useDiskList";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Each call takes the next scripted answer: a value, or a text to reject with.
type Step = { ok: unknown } | { err: string } | { hold: Promise<unknown> };
function backEnd(steps: Step[]) {
  const calls: string[] = [];
  const t: Transport = {
    kind: "http",
    invoke: async (cmd) => {
      calls.push(cmd);
      const s = steps.shift();
      if (!s) throw "no answer scripted";
      if ("err" in s) throw s.err;
      if ("hold" in s) return s.hold;
      return s.ok;
    },
    onEvent: () => undefined,
    ready: async () => undefined,
  };
  useTransportForTests(t);
  return calls;
}

const disk = (path: string) => ({ device_path: path, model: "m", size_bytes: 1 }) as DiskInfo;

describe("the shared fetches", () => {
  let host: HTMLDivElement;
  let root: Root;
  const tick = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));

  beforeEach(() => {
    vi.useFakeTimers();
    host = document.createElement("div");
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    vi.useRealTimers();
  });

  it("disk list: a failure shows the shell's text, polls keep or replace the list, refresh clears the error", async () => {
    const a = [disk("/dev/sdb")];
    const calls = backEnd([
      { err: "no disks readable" }, // on mount
      { ok: [disk("/dev/sdb")] }, // poll 1: a list after the failure
      { ok: [disk("/dev/sdb")] }, // poll 2: the same again
      { err: "gone" }, // poll 3: a failed poll
      { ok: [disk("/dev/sdb"), disk("/dev/sdc")] }, // poll 4: changed
    ]);
    let seen: DiskList | null = null;
    function Probe() {
      seen = useDiskList({ poll: true });
      return null;
    }
    await act(async () => root.render(<Probe />));
    await tick(10);
    expect(seen!.disks).toBeNull();
    expect(seen!.error).toBe("no disks readable");

    await tick(2500);
    expect(seen!.disks).toEqual(a);
    expect(seen!.error).toBe("no disks readable"); // a poll does not clear it
    const first = seen!.disks;
    await tick(2500);
    expect(seen!.disks).toBe(first); // unchanged: the same array
    await tick(2500);
    expect(seen!.disks).toBe(first); // a failed poll leaves the list
    await tick(2500);
    expect(seen!.disks!.map((d) => d.device_path)).toEqual(["/dev/sdb", "/dev/sdc"]);

    backEnd([{ ok: [] }]);
    await act(async () => seen!.refresh());
    await tick(10);
    expect(seen!.error).toBeNull();
    expect(seen!.disks).toEqual([]);
    expect(seen!.refreshing).toBe(false);
    expect(calls.every((c) => c === "list_disks")).toBe(true);
  });

  it("disk list: no poll while the page is hidden or a poll is still out", async () => {
    let release: (v: unknown) => void = () => undefined;
    const calls = backEnd([{ ok: [] }, { hold: new Promise((r) => (release = r)) }, { ok: [] }]);
    function Probe() {
      useDiskList({ poll: true });
      return null;
    }
    await act(async () => root.render(<Probe />));
    await tick(2500); // the first poll, held
    await tick(2500 * 3);
    expect(calls.length).toBe(2);
    release([]);
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    await tick(2500 * 2);
    expect(calls.length).toBe(2);
    hidden.mockRestore();
    await tick(2500);
    expect(calls.length).toBe(3);
  });

  it("analysis settings: the latest fetch counts, a failure is kept until an answer", async () => {
    const info = (active: string | null) => ({ settings: { active }, deepseekHasKey: false, glmHasKey: false });
    let releaseOld: (v: unknown) => void = () => undefined;
    backEnd([
      { hold: new Promise((r) => (releaseOld = r)) }, // on mount, answered late
      { ok: info("glm") }, // after the change
      { err: "settings unreadable" }, // after a second change
      { ok: info(null) }, // reload()
    ]);
    let seen: AnalysisSettings | null = null;
    function Probe({ step }: { step: number }) {
      seen = useAnalysisSettings([step]);
      return null;
    }
    await act(async () => root.render(<Probe step={1} />));
    await act(async () => root.render(<Probe step={2} />));
    await tick(10);
    expect(seen!.info?.settings.active).toBe("glm");
    releaseOld(info("deepseek"));
    await tick(10);
    expect(seen!.info?.settings.active).toBe("glm"); // the older answer is dropped

    await act(async () => root.render(<Probe step={3} />));
    await tick(10);
    expect(seen!.error).toBe("settings unreadable");
    expect(seen!.info?.settings.active).toBe("glm");

    let reloaded: unknown = undefined;
    await act(async () => {
      reloaded = await seen!.reload();
    });
    expect(reloaded).toEqual(info(null));
    expect(seen!.error).toBeNull();
    expect(seen!.info?.settings.active).toBeNull();
  });
});
