// The texts of the health record's warnings and unavailability reasons, and
// the figures the panel derives from it.
import { busLabel } from "../../frame/labels";
import type { TextKey } from "../../texts";
import type { ScreenTextKey } from "../../texts/screenTexts";

const WARNINGS: Record<string, TextKey> = {
  critical_warning: "smartWarnCritical",
  spare_below_threshold: "smartWarnSpare",
  wear_high: "smartWarnWear",
  media_errors: "smartWarnMedia",
  temperature_high: "smartWarnTemperature",
  checksum_mismatch: "smartWarnChecksum",
  reallocated_sectors: "smartWarnReallocated",
  pending_sectors: "smartWarnPending",
  offline_uncorrectable: "smartWarnOffline",
};

const REASONS: Record<string, TextKey> = {
  needs_admin: "smartNeedsAdmin",
  bus_not_supported: "smartBusNotSupported",
  no_response: "smartNoResponse",
};

// The text of a warning code; an unknown code is shown as itself.
export function warningText(code: string, t: (k: TextKey) => string): string {
  const key = WARNINGS[code];
  return key ? t(key) : code;
}

export function reasonText(reason: string, t: (k: TextKey) => string): string {
  const key = REASONS[reason];
  return key ? t(key) : reason;
}

// Buses whose "no SMART" has a sentence of its own: a loop device over a
// file is no drive at all, and a virtual disk's drives belong to its host.
const NO_HEALTH_BUSES: Record<string, ScreenTextKey> = {
  FileBackedVirtual: "smartDiskImage",
  Virtual: "smartVirtualDisk",
};

// What the panel says for a health record that is not available: the
// reason's text, and its detail in words (for a bus that does not carry
// SMART, the bus named as the disk details name it).
export function unavailableText(
  reason: string,
  detail: string | null | undefined,
  t: (k: TextKey | ScreenTextKey) => string,
): { text: string; detail: string | null } {
  if (reason === "bus_not_supported" && detail) {
    const own = Object.hasOwn(NO_HEALTH_BUSES, detail) ? NO_HEALTH_BUSES[detail] : undefined;
    return {
      text: own ? t(own) : reasonText(reason, t),
      detail: `${t("diskInfoBus")}: ${busLabel(detail) ?? detail}`,
    };
  }
  return { text: reasonText(reason, t), detail: detail || null };
}

// NVMe controller warning: "None" for 0, else 0x and upper-case hexadecimal.
export function criticalWarningText(value: number, none: string): string {
  return value === 0 ? none : `0x${value.toString(16).toUpperCase()}`;
}

// Sectors of a disk: its size over the logical sector size, rounded down.
export function sectorCount(sizeBytes: number, logical: number | null): number | null {
  if (!logical || logical <= 0) return null;
  return Math.floor(sizeBytes / logical);
}
