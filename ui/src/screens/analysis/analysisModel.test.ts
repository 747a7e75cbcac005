import { describe, expect, it } from "vitest";

import { TEXTS, type TextKey } from "../../texts";
import type { LlmSettingsInfo, LogVerdict } from "../../bridge";
import {
  buildItems,
  canRun,
  caseStateOf,
  confidenceText,
  costText,
  engineOf,
  filesOf,
  initialTicks,
  MAX_ITEMS,
  providerName,
  reasonText,
  type Engine,
} from "./analysisModel";

const t = (key: TextKey) => TEXTS.en[key];

const file = (i: number, is_dir = false) => ({ name: `f${i}.txt`, size: i, is_dir, key: `k${i}` });
const keyOf = (e: { key: string }) => e.key;

describe("files and ticks", () => {
  const entries = Array.from({ length: 250 }, (_, i) => file(i));
  const shown = filesOf(entries).slice(0, MAX_ITEMS);

  it.each([
    ["nothing selected: every shown file", [], 200],
    ["only files beyond the first 200 selected: every shown file", ["k210", "k249"], 200],
    ["a mixed selection: only the shown ones", ["k3", "k5", "k230"], 2],
  ])("%s", (_name, selected, count) => {
    expect(initialTicks(shown, keyOf, new Set(selected)).size).toBe(count);
  });

  it("leaves folders out and keeps the order", () => {
    expect(filesOf([file(1), file(2, true), file(3)]).map((e) => e.name)).toEqual(["f1.txt", "f3.txt"]);
  });

  it("numbers items by position among the ticked files", () => {
    const { items, names } = buildItems([file(7), file(9)], (n) => (n.endsWith(".txt") ? "document" : "other"));
    expect(items).toEqual([
      { id: "item-1", name: "f7.txt", kind: "document", size: 7 },
      { id: "item-2", name: "f9.txt", kind: "document", size: 9 },
    ]);
    expect([...names]).toEqual([
      ["item-1", "f7.txt"],
      ["item-2", "f9.txt"],
    ]);
  });
});

describe("engine and case", () => {
  const ps = (model: string) => ({ baseUrl: "https://x", model, inputPriceUsdPerMtok: 1, outputPriceUsdPerMtok: 2 });
  const info = (active: LlmSettingsInfo["settings"]["active"], glmHasKey: boolean): LlmSettingsInfo => ({
    settings: { active, textExtracts: true, spendLimitUsd: 5, deepseek: ps("ds-m"), glm: ps("glm-4.7") },
    deepseekHasKey: false,
    glmHasKey,
  });

  it.each([
    ["no active engine", info(null, true), { provider: null, hasKey: false, model: "", textExtracts: true }],
    ["glm with its key", info("glm", true), { provider: "glm", hasKey: true, model: "glm-4.7", textExtracts: true }],
    ["deepseek without its key", info("deepseek", true), { provider: "deepseek", hasKey: false, model: "ds-m", textExtracts: true }],
  ])("%s", (_name, i, engine) => {
    expect(engineOf(i)).toEqual(engine);
  });

  it.each<[string, LogVerdict, string]>([
    ["a log with entries", { status: "valid", entries: 4, last_hash: "a".repeat(64) }, "ok"],
    ["no audit.log (checked as an empty log)", { status: "valid", entries: 0, last_hash: "0".repeat(64) }, "missing"],
    ["a broken chain", { status: "broken", seq: 3, reason: "x" }, "broken"],
  ])("the case with %s is %s", (_name, verdict, state) => {
    expect(caseStateOf(verdict)).toBe(state);
  });

  const ready: Engine = { provider: "glm", hasKey: true, model: "m", textExtracts: false };
  it.each([
    ["everything ready", {}, true],
    ["running", { running: true }, false],
    ["settings not loaded", { engine: null }, false],
    ["no engine", { engine: { ...ready, provider: null } }, false],
    ["no key", { engine: { ...ready, hasKey: false } }, false],
    ["a missing log", { caseState: "missing" as const }, false],
    ["a broken log", { caseState: "broken" as const }, false],
    ["still checking", { caseState: "checking" as const }, false],
    ["nothing ticked", { tickedCount: 0 }, false],
  ])("Run with %s: %s", (_name, patch, enabled) => {
    expect(canRun({ running: false, engine: ready, caseState: "ok", tickedCount: 3, ...patch })).toBe(enabled);
  });
});

describe("result texts", () => {
  it.each([
    ["no_claim", "Empty claim"],
    ["claim_too_long", "Claim too long"],
    ["unknown_confidence", "Unknown confidence level"],
    ["no_evidence", "No evidence cited"],
    ["unknown_evidence", "Cites an item that was not sent"],
    ["something_new", "something_new"],
  ])("reason %s reads %s", (reason, text) => {
    expect(reasonText(reason, t)).toBe(text);
  });

  it("names the levels and the providers", () => {
    expect(["low", "medium", "high", "odd"].map((l) => confidenceText(l, t))).toEqual(["Low", "Medium", "High", "odd"]);
    expect(["deepseek", "glm", "other"].map(providerName)).toEqual(["DeepSeek", "GLM (Zhipu)", "other"]);
  });

  it.each([
    [0, "$0.0000"],
    [1234, "$0.0012"],
    [150, "$0.0002"],
    [12_345_678, "$12.3457"],
  ])("a cost of %d micro-dollars reads %s", (micro, text) => {
    expect(costText(micro)).toBe(text);
  });
});
