import { describe, expect, it, vi } from "vitest";

import { httpTransport } from "./http";
import { JsonLines, takeBridgeToken } from "./lines";
import { rejectionCode, rejectionText } from "./transport";
import { webkitTransport } from "./webkit";

describe("event stream lines", () => {
  it("splits lines across chunks, skips keep-alives and broken lines", () => {
    const got: unknown[] = [];
    const lines = new JsonLines();
    const enc = new TextEncoder();
    // A multi-byte character split across two chunks stays whole.
    const text = '{"event":"a","payload":"caf\u00e9"}\n\n{bad\n{"event":"b","payload":2}\n{"event":"c"';
    const bytes = enc.encode(text);
    const cut = text.indexOf("\u00e9") + 1; // inside the two bytes of é
    lines.push(bytes.slice(0, cut), (v) => got.push(v));
    lines.push(bytes.slice(cut), (v) => got.push(v));
    expect(got).toEqual([
      { event: "a", payload: "caf\u00e9" },
      { event: "b", payload: 2 },
    ]);
    lines.push(enc.encode("}\n"), (v) => got.push(v));
    expect(got[2]).toEqual({ event: "c" });
  });
});

describe("bridge token", () => {
  it("takes the token from the address once, then from the session", () => {
    window.history.replaceState(null, "", "/index.html#token=abc123");
    expect(takeBridgeToken(window.location, window.sessionStorage, window.history)).toBe("abc123");
    expect(window.location.hash).toBe("");
    expect(takeBridgeToken(window.location, window.sessionStorage, window.history)).toBe("abc123");
  });
});

describe("rejection text", () => {
  it.each([
    ["Command nope not found", "Command nope not found"],
    [new Error("disk not found"), "disk not found"],
    [42, "42"],
  ])("%s", (err, text) => {
    expect(rejectionText(err)).toBe(text);
  });
});

describe("a refusal keeps its code", () => {
  const coded = (text: string, code: string) => Object.assign(new Error(text), { code });

  it("through the window's channel", async () => {
    const t = webkitTransport({
      invoke: () => Promise.reject(coded("acquisition cancelled", "cancelled")),
      setEventHandler: () => undefined,
    });
    const err = await t.invoke("forensic_acquire", {}).catch((e: unknown) => e);
    expect([rejectionText(err), rejectionCode(err)]).toEqual(["acquisition cancelled", "cancelled"]);
  });

  it.each<[string, unknown, string, string]>([
    ["a coded refusal", { err: "portachiavi assente", code: "keyring_unavailable" }, "portachiavi assente", "keyring_unavailable"],
    ["a refusal without a code", { err: "old shell" }, "old shell", "failed"],
    ["a body of another shape", { nope: 1 }, "the test bridge answered 500", "failed"],
  ])("through the test bridge: %s", async (_what, body, text, code) => {
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify(body), { status: 500 }));
    try {
      const err = await httpTransport("t").invoke("x", {}).catch((e: unknown) => e);
      expect([rejectionText(err), rejectionCode(err), String(err)]).toEqual([text, code, text]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
