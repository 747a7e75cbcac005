// The identity of a scan entry inside the page, and the path by which
// commands name the scanned volume.
import type { DiskInfo, ScanEntry } from "../bridge";

export type EntryKey = string;

export function entryKey(e: Pick<ScanEntry, "source" | "record_number" | "path" | "name">): EntryKey {
  return `${e.source}:${e.record_number}:${e.path}:${e.name}`;
}

// On this system the "drive letter" of a volume is its mount point (an
// absolute path); a Windows-style letter ("E:") gets the backslash that
// makes it a root, a path is used as it is.
function rootOf(driveLetter: string): string {
  if (driveLetter.startsWith("/") || driveLetter.endsWith("\\")) return driveLetter;
  return `${driveLetter}\\`;
}

// The first volume's drive letter (as a root), else its volume path, else
// the disk's device path; "" while no disk is chosen.
export function scanVolumePath(disk: DiskInfo | null | undefined): string {
  if (!disk) return "";
  const v = disk.volumes[0];
  if (v?.drive_letter) return rootOf(v.drive_letter);
  if (v?.volume_path) return v.volume_path;
  return disk.device_path;
}

// The label of a scan target: the drive letter, else the volume path, else
// the device path.
export function scanTargetLabel(disk: DiskInfo): string {
  const v = disk.volumes[0];
  return v?.drive_letter || v?.volume_path || disk.device_path;
}

// The name shown for a volume: its drive letter, else its label, else its path.
// `noLabel` stands in for the back end's "Local Disk" (in the page's language).
export function volumeName(v: { drive_letter: string | null; label: string; volume_path: string }, noLabel?: string): string {
  const label = noLabel !== undefined && v.label === NO_LABEL ? noLabel : v.label;
  return v.drive_letter || label || v.volume_path;
}

// The label the back end gives a volume without one, and the model of a
// disk that names none: shown in the page's language.
export const NO_LABEL = "Local Disk";
export const NO_MODEL = "Unknown Disk";

// A path as this system writes them: the entries' backslashes shown as "/"
// (the entry itself keeps its own form).
export function shownPath(path: string): string {
  return path.replace(/\\/g, "/");
}

// How many entries of a list are files (not folders).  Lists are never
// changed once made, so each is counted once; the review filter tells the
// count of the lists it makes, and a list of hundreds of thousands of
// entries is not walked again on each render.
const fileCounts = new WeakMap<readonly ScanEntry[], number>();

export function fileCount(list: readonly ScanEntry[]): number {
  let n = fileCounts.get(list);
  if (n === undefined) {
    n = 0;
    for (const e of list) if (!e.is_dir) n++;
    fileCounts.set(list, n);
  }
  return n;
}

export function noteFileCount(list: readonly ScanEntry[], files: number): void {
  fileCounts.set(list, files);
}

// The files of a list (its folders left out), made once per list.
const fileLists = new WeakMap<readonly ScanEntry[], ScanEntry[]>();

export function filesOf(list: readonly ScanEntry[]): ScanEntry[] {
  let files = fileLists.get(list);
  if (!files) {
    files = fileCount(list) === list.length ? (list as ScanEntry[]) : list.filter((e) => !e.is_dir);
    fileLists.set(list, files);
  }
  return files;
}
