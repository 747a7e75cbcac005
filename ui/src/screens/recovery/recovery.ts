// The recovery bar's bookkeeping: which files a save covers, the request
// items sent to recover_files, and the run state kept from the
// "recovery-event" records.
import { entryKey } from "../../frame/entries";
import { formatCount } from "../../frame/format";
import type { ScanEntry } from "../../frame/types";

export interface RecoverRequest {
  source: ScanEntry["source"];
  record_number: number;
  name: string;
  path: string;
  size: number;
  // The time the scan recorded (Unix seconds); the recovered file gets it.
  modified: number | null;
}

export function requestItem(e: ScanEntry): RecoverRequest {
  return {
    source: e.source,
    record_number: e.record_number,
    name: e.name,
    path: e.path,
    size: e.size,
    modified: e.modified,
  };
}

// The folder's path as a prefix for the paths of the files under it: trailing
// separators removed, lower-cased; null when nothing is left.
function folderPrefix(path: string): string | null {
  const p = path.replace(/[\\/]+$/, "").toLocaleLowerCase();
  return p === "" ? null : p + "\\";
}

export interface SaveSets {
  selectedFolders: ScanEntry[];
  saveList: ScanEntry[]; // selected files and every file under a selected folder, filtered or not
}

// Keys and lower-cased paths of an entry list, made once per list (the
// selection changes far more often than the entries).
const keysCache = new WeakMap<ScanEntry[], string[]>();
const pathsCache = new WeakMap<ScanEntry[], string[]>();

function keysOf(all: ScanEntry[]): string[] {
  let k = keysCache.get(all);
  if (!k) keysCache.set(all, (k = all.map(entryKey)));
  return k;
}

function lowerPathsOf(all: ScanEntry[]): string[] {
  let p = pathsCache.get(all);
  if (!p) pathsCache.set(all, (p = all.map((e) => e.path.toLocaleLowerCase())));
  return p;
}

export function saveSets(all: ScanEntry[], selection: ReadonlySet<string>): SaveSets {
  const selectedFolders: ScanEntry[] = [];
  const saveList: ScanEntry[] = [];
  if (selection.size === 0) return { selectedFolders, saveList };
  const keys = keysOf(all);
  const prefixes = new Set<string>();
  for (let i = 0; i < all.length; i++) {
    const e = all[i];
    if (e.is_dir && selection.has(keys[i])) {
      selectedFolders.push(e);
      const p = folderPrefix(e.path);
      if (p !== null) prefixes.add(p);
    }
  }
  const paths = prefixes.size > 0 ? lowerPathsOf(all) : null;
  for (let i = 0; i < all.length; i++) {
    const e = all[i];
    if (e.is_dir) continue;
    if (selection.has(keys[i])) {
      saveList.push(e);
    } else if (paths !== null) {
      // Under a selected folder: one of the path's leading parts, up to and
      // including a backslash, is a selected folder's prefix.
      const lower = paths[i];
      for (let at = lower.indexOf("\\"); at >= 0; at = lower.indexOf("\\", at + 1)) {
        if (prefixes.has(lower.slice(0, at + 1))) {
          saveList.push(e);
          break;
        }
      }
    }
  }
  return { selectedFolders, saveList };
}

// Every filtered file is in the save list (and there is at least one).
export function allSelected(filteredFiles: ScanEntry[], saveList: ScanEntry[]): boolean {
  if (filteredFiles.length === 0 || saveList.length < filteredFiles.length) return false;
  const inList = new Set(saveList);
  return filteredFiles.every((e) => inList.has(e));
}

export interface RunState {
  running: boolean;
  completed: number;
  total: number;
  succeeded: number;
  failed: number;
  error: string | null;
}

export const IDLE: RunState = { running: false, completed: 0, total: 0, succeeded: 0, failed: 0, error: null };

export function startedRun(total: number): RunState {
  return { running: true, completed: 0, total, succeeded: 0, failed: 0, error: null };
}

interface RecoveryEventPayload {
  type?: unknown;
  data?: { completed?: unknown; total?: unknown } | null;
}

export function onRecoveryEvent(s: RunState, payload: unknown): RunState {
  const p = (payload ?? {}) as RecoveryEventPayload;
  switch (p.type) {
    case "Progress": {
      const completed = Number(p.data?.completed);
      const total = Number(p.data?.total);
      if (!Number.isFinite(completed) || !Number.isFinite(total)) return s;
      return { ...s, completed, total };
    }
    case "FileDone":
      return { ...s, succeeded: s.succeeded + 1 };
    case "FileFailed":
      return { ...s, failed: s.failed + 1 };
    case "Finished":
      return { ...s, running: false };
    default:
      return s;
  }
}

export function outcomeText(s: RunState, lang: string): string {
  const fmt = (n: number) => formatCount(n, lang);
  let t = `Done: ${fmt(s.succeeded)} saved`;
  if (s.failed > 0) t += `, ${fmt(s.failed)} failed`;
  return t;
}

// The back end's refusal of a destination on the scanned volume that the
// user has not confirmed.
export const SAME_VOLUME_REFUSAL = "same_volume_confirmation_required";
