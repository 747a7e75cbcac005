import { describe, expect, it } from "vitest";

import { JsonLines, takeBridgeToken } from "./lines";
import { rejectionText } from "./transport";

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
