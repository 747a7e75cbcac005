import { describe, expect, it } from "vitest";

import type { LlmSettings } from "../../bridge";
import { copySettings, hasKey, numberFromInput, withProvider } from "./llmSettings";
import { activePreset, presetName, SPEED_PRESETS } from "./speedPresets";

describe("speed presets", () => {
  it.each([
    [20, "Gentle", "Delicato"],
    [80, "Balanced", "Bilanciato"],
    [2048, "No limit", "Nessun limite"],
  ])("%d MB/s is %s / %s", (mb, en, it_) => {
    const p = activePreset(mb)!;
    expect(presetName(p, "en")).toBe(en);
    expect(presetName(p, "it")).toBe(it_);
  });

  it("highlights none for another stored number", () => {
    expect(activePreset(150)).toBeUndefined();
    expect(activePreset(300)).toBeUndefined();
    expect(SPEED_PRESETS.map((p) => p.mbPerSec)).toEqual([20, 80, 2048]);
  });
});

describe("assisted-analysis settings edits", () => {
  it.each([
    ["", 0],
    ["   ", 0],
    ["abc", 0],
    ["1e400", 0],
    ["0.27", 0.27],
    [" 2.5 ", 2.5],
    ["-1", -1], // the back end's check refuses it with its own sentence
  ])("number input %j stores %d", (text, n) => {
    expect(numberFromInput(text)).toBe(n);
  });

  const base: LlmSettings = {
    active: null,
    textExtracts: false,
    spendLimitUsd: 5,
    deepseek: { baseUrl: "https://a.test", model: "m1", inputPriceUsdPerMtok: 0, outputPriceUsdPerMtok: 0 },
    glm: { baseUrl: "https://b.test/api/paas/v4", model: "m2", inputPriceUsdPerMtok: 0, outputPriceUsdPerMtok: 0 },
  };

  it("edits one provider of a copy and leaves the loaded record alone", () => {
    const copy = copySettings(base);
    const edited = withProvider(copy, "glm", { model: "glm-x" });
    expect(edited.glm.model).toBe("glm-x");
    expect(edited.deepseek).toEqual(base.deepseek);
    expect(base.glm.model).toBe("m2");
    copy.deepseek.model = "changed";
    expect(base.deepseek.model).toBe("m1");
  });

  it("reads the stored-key flag of the chosen provider", () => {
    const info = { settings: base, deepseekHasKey: false, glmHasKey: true };
    expect(hasKey(info, "glm")).toBe(true);
    expect(hasKey(info, "deepseek")).toBe(false);
  });
});
