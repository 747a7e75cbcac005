// The assisted-analysis settings as the settings dialog edits them (kept by
// the back end; the dialog works on a copy until "Save settings").
import type { ErrorCode, LlmProviderName, LlmSettings, LlmSettingsInfo, ProviderSettings } from "../../bridge";

export const ENGINE_CHOICES: readonly { value: LlmProviderName | null; label: string | null }[] = [
  { value: null, label: null }, // "Off", from the text table
  { value: "deepseek", label: "DeepSeek" },
  { value: "glm", label: "GLM (Zhipu)" },
];

// A number input's text as the settings store it: blank or not a number
// gives 0, anything else its number.
export function numberFromInput(text: string): number {
  const trimmed = text.trim();
  if (trimmed === "") return 0;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : 0;
}

export function hasKey(info: LlmSettingsInfo, provider: LlmProviderName): boolean {
  return provider === "deepseek" ? info.deepseekHasKey : info.glmHasKey;
}

export function withProvider(
  s: LlmSettings,
  provider: LlmProviderName,
  change: Partial<ProviderSettings>,
): LlmSettings {
  return { ...s, [provider]: { ...s[provider], ...change } };
}

// A deep copy, so edits never touch the loaded record.
export function copySettings(s: LlmSettings): LlmSettings {
  return { ...s, deepseek: { ...s.deepseek }, glm: { ...s.glm } };
}

// The refusal's code when no desktop keyring answers (no session bus, or no
// Secret Service on it): a key can be neither stored nor read then.
export function keyringUnavailable(code: ErrorCode | undefined): boolean {
  return code === "keyring_unavailable";
}
