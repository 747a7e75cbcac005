// The recovery bar's bookkeeping: which files a save covers, the request
// items sent to recover_files, and the run state kept from the
// "recovery-event" records.
import { entryKey } from "../../frame/entries";
import { formatCount } from "../../frame/format";
import { fill, SCREEN_TEXTS } from "../../texts/screenTexts";
import type { RecoverRequest, ScanEntry } from "../../bridge";

export function requestItem(e: ScanEntry): RecoverRequest {
  const item: RecoverRequest = {
    source: e.source,
    record_number: e.record_number,
    name: e.name,
    path: e.path,
    size: e.size,
    modified: e.modified,
  };
  if (e.first_letter_unknown === true) item.first_letter_unknown = true;
  return item;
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

// A file of the run that needs a word: failed (with the back end's reason,
// and where its readable part went when it had unreadable sectors), saved
// under another name than the one asked for, saved with a name whose first
// letter is not known, or saved with a remark (cut short at the end of its
// volume or chain, or a database whose write-ahead log was replayed).
export interface FileNote {
  record_number: number;
  name: string;
  error?: string;
  incompleteName?: string;
  unreadableBytes?: number;
  cutShort?: { bytes: number; size: number | null };
  walKeptAs?: string;
  requestedName?: string;
}

// The notes of one kind: the first NOTES_KEPT of them, and how many there
// are (a run of a million files keeps a bounded list, and adding a note
// never copies more than that).
export interface NoteList {
  notes: readonly FileNote[];
  count: number;
}
export const NOTES_KEPT = 500;
const NO_NOTES: NoteList = { notes: [], count: 0 };

function withNote(list: NoteList, note: FileNote): NoteList {
  return { notes: list.notes.length < NOTES_KEPT ? [...list.notes, note] : list.notes, count: list.count + 1 };
}

export interface RunState {
  running: boolean;
  completed: number;
  total: number;
  succeeded: number;
  failed: number;
  error: string | null;
  // The destination folder of the run (null before the first).
  folder: string | null;
  failures: NoteList;
  renamed: NoteList; // saved under another name
  guessed: NoteList; // saved with a name whose first letter is not known
  remarks: NoteList; // cut short, log replayed
}

export const IDLE: RunState = {
  running: false,
  completed: 0,
  total: 0,
  succeeded: 0,
  failed: 0,
  error: null,
  folder: null,
  failures: NO_NOTES,
  renamed: NO_NOTES,
  guessed: NO_NOTES,
  remarks: NO_NOTES,
};

export function startedRun(total: number, folder: string | null = null): RunState {
  return { ...IDLE, running: true, total, folder };
}

interface RecoveryEventPayload {
  type?: unknown;
  data?: Record<string, unknown> | null;
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const count = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : undefined);

export function onRecoveryEvent(s: RunState, payload: unknown): RunState {
  const p = (payload ?? {}) as RecoveryEventPayload;
  const d = p.data && typeof p.data === "object" ? p.data : {};
  switch (p.type) {
    case "Progress": {
      const completed = Number(d.completed);
      const total = Number(d.total);
      if (!Number.isFinite(completed) || !Number.isFinite(total)) return s;
      return { ...s, completed, total };
    }
    case "FileDone": {
      const next = { ...s, succeeded: s.succeeded + 1 };
      const record_number = Number(d.record_number);
      const name = typeof d.name === "string" ? d.name : "";
      const requested = text(d.requested_name);
      if (requested !== undefined) next.renamed = withNote(s.renamed, { record_number, name, requestedName: requested });
      if (d.first_letter_unknown === true) next.guessed = withNote(s.guessed, { record_number, name });
      const cut = d.cut_short === true;
      const walKeptAs = d.wal_replayed === true ? text(d.kept_as) ?? "" : undefined;
      if (!cut && walKeptAs === undefined) return next;
      const note: FileNote = { record_number, name };
      if (cut) note.cutShort = { bytes: count(d.bytes) ?? 0, size: count(d.requested_size) ?? null };
      if (walKeptAs !== undefined) note.walKeptAs = walKeptAs;
      return { ...next, remarks: withNote(s.remarks, note) };
    }
    case "FileFailed": {
      const note: FileNote = {
        record_number: Number(d.record_number),
        name: typeof d.name === "string" ? d.name : "",
        error: text(d.error) ?? "",
      };
      const incomplete = text(d.incomplete_name);
      if (incomplete !== undefined) note.incompleteName = incomplete;
      const unreadable = count(d.unreadable_bytes);
      if (unreadable !== undefined) note.unreadableBytes = unreadable;
      return { ...s, failed: s.failed + 1, failures: withNote(s.failures, note) };
    }
    case "Finished":
      return { ...s, running: false };
    default:
      return s;
  }
}

export function outcomeText(s: RunState, lang: string): string {
  const fmt = (n: number) => formatCount(n, lang);
  const texts = SCREEN_TEXTS[lang === "it" ? "it" : "en"];
  return s.failed > 0
    ? fill(texts.recDoneFailed, { saved: fmt(s.succeeded), failed: fmt(s.failed) })
    : fill(texts.recDone, { saved: fmt(s.succeeded) });
}

// The tone of the finished bar: green when every file was saved, red when
// none was, amber between.
export function outcomeTone(s: RunState): "green" | "amber" | "red" {
  if (s.failed === 0) return "green";
  return s.succeeded === 0 ? "red" : "amber";
}
