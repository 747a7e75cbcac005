// The scan screen's numbers: the map of covered cells, percent, time left,
// the phase pills.
import { formatDecimal } from "../../frame/format";
import { isSupportedFilesystem } from "../../frame/labels";

export const MAP_CELLS = 4096;
export const CELL_UNSCANNED = 0;
export const CELL_SCANNED = 1;
export const CELL_FOUND = 2;

// Marks every unscanned cell up to the one that holds byte b as scanned
// (found cells stay found) and returns that cell's index.
export function markScanned(cells: Uint8Array, scanned: number, total: number): number {
  const divisor = total > 0 ? total : scanned > 0 ? scanned : 1;
  const n = Math.max(0, Math.min(MAP_CELLS - 1, Math.floor((scanned / divisor) * MAP_CELLS)));
  for (let i = 0; i <= n; i++) if (cells[i] === CELL_UNSCANNED) cells[i] = CELL_SCANNED;
  return n;
}

export function percentOf(scanned: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, (scanned / total) * 100);
}

// One decimal above 0 and below 10, none otherwise.
export function percentText(p: number): string {
  return p > 0 && p < 10 ? formatDecimal(p, 1) : formatDecimal(p, 0);
}

// Seconds left in the phase at the pace it has kept since it started (its
// share done over the seconds it took): 0 (not known) in its first second or
// before any of it is done.  The phase's own units, whatever they are, so
// that a phase whose progress is a share of the volume counts down as one
// whose progress is bytes read.
export function phaseSecondsLeft(scanned: number, total: number, elapsedSeconds: number): number {
  if (!(elapsedSeconds >= 1) || !(scanned > 0) || !(total > 0)) return 0;
  const remaining = Math.max(0, total - scanned);
  return (elapsedSeconds * remaining) / scanned;
}

export type PillState = "active" | "done" | "idle";
export interface Pill {
  label: string; // "1 · MFT" or a text key's text
  state: PillState;
}

// The pills of the phases: MFT, directory index (and deep scan) for NTFS;
// for FAT the directory walk, then the search of free clusters for deleted
// folders' later clusters (a step of its own when it is long; a deep scan
// runs it after the carve, inside its last step); one "file system scan"
// pill for the others.
export function phasePills(
  filesystem: string,
  deep: boolean,
  phase: string,
  done: boolean,
  labels: { index: string; deep: string; filesystem: string; clusterSearch: string },
): Pill[] {
  const st = (active: boolean, finished: boolean): PillState => (finished ? "done" : active ? "active" : "idle");
  // A deep scan of what no scanner reads carves, and only carves.
  if (deep && !isSupportedFilesystem(filesystem)) return [{ label: labels.deep, state: st(!done, done) }];
  if (/^Fat(12|16|32)$/.test(filesystem) && !deep) {
    const searching = phase === "cluster_search";
    return [
      { label: `1 · ${labels.filesystem}`, state: st(!done && !searching, done || searching) },
      { label: `2 · ${labels.clusterSearch}`, state: st(!done && searching, done) },
    ];
  }
  if (filesystem !== "Ntfs") return [{ label: labels.filesystem, state: st(!done, done) }];
  const pills: Pill[] = [
    { label: "1 · MFT", state: st(!done && phase === "mft", done || phase !== "mft") },
    {
      label: `2 · ${labels.index}`,
      state: st(!done && phase === "directory_index", done || phase === "deep_scan"),
    },
  ];
  if (deep) pills.push({ label: `3 · ${labels.deep}`, state: st(!done && phase === "deep_scan", done) });
  return pills;
}
