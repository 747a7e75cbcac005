// The assisted-analysis dialog's rules, apart from its look: which files are
// offered and ticked, the items sent, the case check, and the texts of the
// result.
import type { AnalyzeItem, LlmProviderName, LlmSettingsInfo, LogVerdict } from "../../bridge";
import type { TextKey } from "../../texts";
import { logIsIntact } from "../forensic/forensicModel";
import { ENGINE_CHOICES, hasKey } from "../settings/llmSettings";

export const MAX_ITEMS = 200;

// The display name of a provider ("DeepSeek", "GLM (Zhipu)"); another name as it is.
export function providerName(p: string): string {
  return ENGINE_CHOICES.find((c) => c.value === p)?.label ?? p;
}

// ---- the engine ----------------------------------------------------------------------

export interface Engine {
  provider: LlmProviderName | null;
  hasKey: boolean;
  model: string;
  textExtracts: boolean;
}

export function engineOf(info: LlmSettingsInfo): Engine {
  const provider = info.settings.active;
  if (provider !== "deepseek" && provider !== "glm") {
    return { provider: null, hasKey: false, model: "", textExtracts: info.settings.textExtracts };
  }
  return {
    provider,
    hasKey: hasKey(info, provider),
    model: info.settings[provider].model,
    textExtracts: info.settings.textExtracts,
  };
}

// ---- files and ticks ------------------------------------------------------------------

interface FileLike {
  name: string;
  size: number;
  is_dir: boolean;
}

// The filtered entries that are files, in order.
export function filesOf<E extends FileLike>(entries: readonly E[]): E[] {
  return entries.filter((e) => !e.is_dir);
}

// The shown files' keys that are selected in the review; all of them when none is.
export function initialTicks<E>(shown: readonly E[], keyOf: (e: E) => string, selection: ReadonlySet<string>): Set<string> {
  const picked = shown.map(keyOf).filter((k) => selection.has(k));
  return new Set(picked.length > 0 ? picked : shown.map(keyOf));
}

// The items of one run, numbered by position among the ticked files, with
// the extracts read for them (by that position), and the map from each id
// back to its file name.
export function buildItems<E extends FileLike>(
  ticked: readonly E[],
  kindOf: (name: string) => string,
  extracts: ReadonlyMap<number, string> = new Map(),
): { items: AnalyzeItem[]; names: Map<string, string> } {
  const items: AnalyzeItem[] = [];
  const names = new Map<string, string>();
  ticked.forEach((e, i) => {
    const id = `item-${i + 1}`;
    const extract = extracts.get(i);
    items.push({ id, name: e.name, kind: kindOf(e.name), size: e.size, ...(extract !== undefined ? { extract } : {}) });
    names.set(id, e.name);
  });
  return { items, names };
}

// ---- the case ------------------------------------------------------------------------------

export type CaseState = "none" | "checking" | "ok" | "missing" | "broken";

// The verdict of the case's log check: an intact log with entries is "ok"; a
// sound but empty one means the folder holds no audit.log ("missing"); any
// other status is "broken".
export function caseStateOf(v: LogVerdict): CaseState {
  if (logIsIntact(v)) return "ok";
  return v.status === "valid" ? "missing" : "broken";
}

export function canRun(s: {
  running: boolean;
  engine: Engine | null;
  caseState: CaseState;
  tickedCount: number;
}): boolean {
  return (
    !s.running && !!s.engine && !!s.engine.provider && s.engine.hasKey && s.caseState === "ok" && s.tickedCount > 0
  );
}

// ---- the result ---------------------------------------------------------------------------

const REASON_KEYS: Record<string, TextKey> = {
  no_claim: "llmReason_no_claim",
  claim_too_long: "llmReason_claim_too_long",
  unknown_confidence: "llmReason_unknown_confidence",
  no_evidence: "llmReason_no_evidence",
  unknown_evidence: "llmReason_unknown_evidence",
};

// The text of a rejection reason (an unknown reason as it came).
export function reasonText(reason: string, t: (key: TextKey) => string): string {
  return Object.hasOwn(REASON_KEYS, reason) ? t(REASON_KEYS[reason]) : reason;
}

const CONFIDENCE_KEYS: Record<string, TextKey> = { low: "llmConfLow", medium: "llmConfMedium", high: "llmConfHigh" };

export function confidenceText(level: string, t: (key: TextKey) => string): string {
  return Object.hasOwn(CONFIDENCE_KEYS, level) ? t(CONFIDENCE_KEYS[level]) : level;
}

// "$" and the cost in US dollars with four decimals.
// Counted in whole ten-thousandths, so no binary fraction rounds the wrong way.
export function costText(microUsd: number): string {
  const units = Math.round(Math.max(0, Number.isFinite(microUsd) ? microUsd : 0) / 100);
  return `$${Math.floor(units / 10_000)}.${String(units % 10_000).padStart(4, "0")}`;
}
