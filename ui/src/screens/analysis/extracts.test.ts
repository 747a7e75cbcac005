import { afterEach, describe, expect, it } from "vitest";

import { useTransportForTests, type ScanEntry } from "../../bridge";
import { EXTRACT_CHARS, extractOfPreview, hasTextName, readExtracts } from "./extracts";

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
const textUrl = (s: string) => `data:text/plain;base64,${b64(s)}`;

const entry = (name: string, record_number: number, is_dir = false): ScanEntry => ({
  record_number,
  name,
  path: `\\${name}`,
  size: 100,
  is_dir,
  deleted: true,
  created: null,
  modified: null,
  recoverability_score: 90,
  source: "FatDirectory",
});

describe("text extracts", () => {
  afterEach(() => useTransportForTests({ kind: "http", onEvent: () => undefined, ready: async () => undefined, invoke: async () => null }));

  it.each([
    ["PLAN.TXT", true],
    ["notes.md", true],
    ["ledger.csv", true],
    ["photo.jpg", false],
    ["report.pdf", false],
    ["txt", false],
  ])("reads %s for text: %s", (name, yes) => expect(hasTextName(entry(name, 1))).toBe(yes));

  it("takes the start of a text preview, never an image or blank text", () => {
    expect(extractOfPreview(textUrl("Ship the crates on the 14th.\n"))).toBe("Ship the crates on the 14th.\n");
    expect(extractOfPreview(textUrl(" \n\t "))).toBeNull();
    expect(extractOfPreview("data:image/png;base64,iVBORw0KGgo=")).toBeNull();
    expect(extractOfPreview(null)).toBeNull();
    const long = "é".repeat(EXTRACT_CHARS * 3) + "TAIL";
    const cut = extractOfPreview(textUrl(long))!;
    expect([...cut]).toHaveLength(EXTRACT_CHARS);
    expect(cut).not.toContain("\uFFFD"); // no character broken at the edge
  });

  it("asks the scanned volume for the text files only, by their position, and skips what cannot be read", async () => {
    const asked: Record<string, unknown>[] = [];
    useTransportForTests({
      kind: "http",
      onEvent: () => undefined,
      ready: async () => undefined,
      invoke: async (cmd, args) => {
        expect(cmd).toBe("get_file_preview");
        asked.push(args);
        if (args.name === "GONE.TXT") throw "I/O error";
        return args.name === "EMPTY.TXT" ? textUrl("   ") : textUrl(`text of ${String(args.name)}`);
      },
    });
    const files = [entry("A.JPG", 3), entry("PLAN.TXT", 4), entry("GONE.TXT", 5), entry("EMPTY.TXT", 6), entry("L.CSV", 7)];
    const lost = { devicePath: "/dev/loop9", offset: 1048576, size: 8388608 };
    const got = await readExtracts(files, { volumePath: "/dev/loop9", lostVolume: lost });
    expect([...got.entries()].sort()).toEqual([
      [1, "text of PLAN.TXT"],
      [4, "text of L.CSV"],
    ]);
    expect(asked.map((a) => a.name).sort()).toEqual(["EMPTY.TXT", "GONE.TXT", "L.CSV", "PLAN.TXT"]);
    expect(asked[0]).toMatchObject({ volumePath: "/dev/loop9", lostVolume: lost, source: "FatDirectory", size: 100 });
  });
});
