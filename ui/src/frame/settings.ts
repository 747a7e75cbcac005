// The page settings: one record for the whole page, kept in local storage
// under one key, with subscribers so every view shows the same record.
import { useEffect, useState } from "react";

export type Theme = "light" | "dark" | "midnight";

export interface UiSettings {
  theme: Theme;
  scanSpeedLimitMbPerSec: number;
  defaultDestDir: string;
  warnSameVolume: boolean;
  language: "en" | "it" | null;
  onboarded: boolean;
  // Keys written by another version of the page are kept as they are.
  [other: string]: unknown;
}

export const SETTINGS_KEY = "kelvadrome.settings.v1";

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  theme: "light",
  scanSpeedLimitMbPerSec: 80,
  defaultDestDir: "",
  warnSameVolume: true,
  language: null,
  onboarded: false,
});

// The stored text laid over the defaults: missing keys take their default,
// unknown keys stay.  A text that is missing, not JSON or not an object gives
// the defaults.
export function parseStoredSettings(text: string | null): UiSettings {
  if (text === null) return { ...DEFAULT_SETTINGS };
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return { ...DEFAULT_SETTINGS };
  return { ...DEFAULT_SETTINGS, ...(stored as Record<string, unknown>) } as UiSettings;
}

function storage(): Storage | null {
  try {
    return typeof window !== "undefined" ? window.localStorage : null;
  } catch {
    return null;
  }
}

function readStored(): string | null {
  try {
    return storage()?.getItem(SETTINGS_KEY) ?? null;
  } catch {
    return null;
  }
}

type Listener = (s: UiSettings) => void;

let current: UiSettings = parseStoredSettings(readStored());
const listeners = new Set<Listener>();

export function getSettings(): UiSettings {
  return current;
}

// Merges the given keys, writes the whole record back (a failing write is
// ignored) and tells every subscriber.
export function updateSettings(patch: Partial<UiSettings>): void {
  current = { ...current, ...patch };
  try {
    storage()?.setItem(SETTINGS_KEY, JSON.stringify(current));
  } catch {
    // storage full or refused: the record in memory still changes
  }
  for (const l of [...listeners]) l(current);
}

export function subscribeSettings(l: Listener): () => void {
  listeners.add(l);
  return () => {
    listeners.delete(l);
  };
}

// For tests: read the stored record again, as at a page load.
export function reloadSettingsForTests(): void {
  current = parseStoredSettings(readStored());
}

export function useSettings(): { settings: UiSettings; updateSettings: typeof updateSettings } {
  const [settings, setSettings] = useState(current);
  useEffect(() => {
    setSettings(current); // a change between the first render and the subscription
    return subscribeSettings(setSettings);
  }, []);
  return { settings, updateSettings };
}
