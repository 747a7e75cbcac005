// The three read-rate presets of the settings; their names follow the
// language by this small table of their own.
export interface SpeedPreset {
  mbPerSec: number;
  name: { en: string; it: string };
}

export const SPEED_PRESETS: readonly SpeedPreset[] = [
  { mbPerSec: 20, name: { en: "Gentle", it: "Delicato" } },
  { mbPerSec: 80, name: { en: "Balanced", it: "Bilanciato" } },
  // The back end reads 2048 and above as no limit at all.
  { mbPerSec: 2048, name: { en: "No limit", it: "Nessun limite" } },
];

export function presetName(p: SpeedPreset, lang: string): string {
  return lang === "it" ? p.name.it : p.name.en;
}

// The preset equal to the stored limit, or none (a limit set to another
// number highlights none).
export function activePreset(stored: number): SpeedPreset | undefined {
  return SPEED_PRESETS.find((p) => p.mbPerSec === stored);
}
