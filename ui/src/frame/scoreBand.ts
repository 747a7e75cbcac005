// The band of a recoverability score (0 to 100).
import type { TextKey } from "../texts";

export type ScoreBand = "excellent" | "good" | "partial" | "poor";

export const SCORE_BANDS: readonly ScoreBand[] = ["excellent", "good", "partial", "poor"];

export function scoreBandOf(score: number): ScoreBand {
  if (score >= 85) return "excellent";
  if (score >= 60) return "good";
  if (score >= 30) return "partial";
  return "poor";
}

export const SCORE_BAND_COLORS: Record<ScoreBand, string> = {
  excellent: "#059669",
  good: "#84cc16",
  partial: "#f59e0b",
  poor: "#f43f5e",
};

export const SCORE_BAND_LABELS: Record<ScoreBand, TextKey> = {
  excellent: "scanLegendExcellent",
  good: "scanLegendGood",
  partial: "scanLegendPartial",
  poor: "scanLegendPoor",
};
