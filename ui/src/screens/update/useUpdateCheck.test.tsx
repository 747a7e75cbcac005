// The update check's life: a check at start and every hour, each replacing
// the last result, no check at all without a feed, none after the page went.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { CHECK_INTERVAL_MS } from "./updateCheck";
import { useUpdateCheck } from "./useUpdateCheck";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const FEED = "https://updates.example.test/latest.json";
const doc = (version: string) => ({ version, downloadUrl: "https://updates.example.test/k.deb" });

describe("the update check over time", () => {
  let host: HTMLDivElement;
  let root: Root;
  let seen: (string | null)[];
  const answers: (() => Promise<Response>)[] = [];
  const fetchFn = vi.fn(() => (answers.shift() ?? (() => Promise.reject(new TypeError("offline"))))());

  function Probe({ feed }: { feed: () => string | null }) {
    const info = useUpdateCheck(feed);
    seen.push(info?.version ?? null);
    return null;
  }
  const mount = async (feed: () => string | null) => {
    await act(async () => root.render(<Probe feed={feed} />));
    await act(async () => vi.advanceTimersByTimeAsync(10));
  };
  const hourPasses = () => act(async () => vi.advanceTimersByTimeAsync(CHECK_INTERVAL_MS));
  const ok = (body: unknown) => () => Promise.resolve(new Response(JSON.stringify(body), { status: 200 }));

  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal("fetch", fetchFn);
    fetchFn.mockClear();
    answers.length = 0;
    seen = [];
    host = document.createElement("div");
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("checks nothing when no feed is set", async () => {
    await mount(() => null);
    await hourPasses();
    expect(fetchFn).not.toHaveBeenCalled();
    expect(seen.at(-1)).toBeNull();
  });

  it("replaces the result at every hourly check", async () => {
    const feed = () => FEED;
    answers.push(ok(doc("0.2.0")), () => Promise.reject(new TypeError("offline")), ok(doc("0.3.0")));
    await mount(feed);
    expect(seen.at(-1)).toBe("0.2.0");
    await hourPasses();
    expect(seen.at(-1)).toBeNull(); // a failed check withdraws the notice
    await hourPasses();
    expect(seen.at(-1)).toBe("0.3.0");
    expect(fetchFn).toHaveBeenCalledTimes(3);
  });

  it("stops checking once the page is gone", async () => {
    answers.push(ok(doc("0.2.0")));
    await mount(() => FEED);
    await act(async () => root.unmount());
    await hourPasses();
    await hourPasses();
    expect(fetchFn).toHaveBeenCalledTimes(1);
    root = createRoot(host); // for afterEach
  });
});
