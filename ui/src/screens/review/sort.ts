// The review list's order: the scan's own (arrival) order until the user
// picks a column, then by name, folder, size, modified time or
// recoverability, either way; folders stay ahead of files, and entries that
// compare equal keep their arrival order.
//
// The order of the whole entry list is worked out once per column and
// direction (a rank per entry); a filtered list is then put in that order
// by its entries' ranks in one pass, so typing in the search field costs no
// sort at all.
import { fileCount, noteFileCount } from "../../frame/entries";
import type { ReviewSort, ReviewSortDir as SortDir, ReviewSortKey as SortKey } from "../../frame/screenProps";
import type { ScanEntry } from "../../bridge";
import { filteredPositions, type ReviewIndex } from "./filter";

export type { ReviewSort, SortDir, SortKey };

// The first click on a column: names and folders A to Z, sizes largest
// first, times newest first, recoverability best first.  The second turns
// it round; the third goes back to the scan's order.
const FIRST_DIR: Record<SortKey, SortDir> = { name: "asc", folder: "asc", size: "desc", modified: "desc", score: "desc" };

export function nextSort(current: ReviewSort | null, key: SortKey): ReviewSort | null {
  if (current === null || current.key !== key) return { key, dir: FIRST_DIR[key] };
  if (current.dir === FIRST_DIR[key]) return { key, dir: current.dir === "asc" ? "desc" : "asc" };
  return null;
}

const NON_ASCII = /[^\x00-\x7f]/;
const MARKS = /[\u0300-\u036f]/g;
const DIGITS = /\d+/g;

// A text that compares as people read names: without case and accents, and
// with runs of digits by their value (IMG_2 before IMG_10): each run is
// written as its length, then its digits without leading zeros.
export function naturalKey(text: string): string {
  let s = text.toLowerCase();
  if (NON_ASCII.test(s)) s = s.normalize("NFD").replace(MARKS, "");
  return s.replace(DIGITS, (run) => {
    let i = 0;
    while (i < run.length - 1 && run.charCodeAt(i) === 48) i++;
    const digits = run.slice(i);
    return String.fromCharCode(0x30 + Math.min(digits.length, 0xffcf)) + digits;
  });
}

// The folder part of an entry's path (the path without its last name).
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return cut <= 0 ? "" : path.slice(0, cut);
}

// Where each entry of the index stands in the order (0 first).
function rankEntries(entries: ScanEntry[], key: SortKey, dir: SortDir): Int32Array {
  const n = entries.length;
  const sign = dir === "asc" ? 1 : -1;
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const dirs = new Uint8Array(n);
  for (let i = 0; i < n; i++) dirs[i] = entries[i].is_dir ? 0 : 1;
  let compare: (a: number, b: number) => number;
  if (key === "name" || key === "folder") {
    const keys = new Array<string>(n);
    for (let i = 0; i < n; i++) {
      const e = entries[i];
      const name = naturalKey(e.name ?? "");
      keys[i] = key === "name" ? name : `${naturalKey(folderOf(e.path ?? ""))}\u0000${name}`;
    }
    compare = (a, b) => dirs[a] - dirs[b] || (keys[a] < keys[b] ? -sign : keys[a] > keys[b] ? sign : a - b);
  } else {
    // Numbers; an entry without one (a missing time) goes last either way.
    const values = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const e = entries[i];
      const v = key === "size" ? (e.is_dir ? 0 : e.size) : key === "modified" ? e.modified : e.recoverability_score;
      values[i] = typeof v === "number" && Number.isFinite(v) ? v * sign : Infinity;
    }
    compare = (a, b) => dirs[a] - dirs[b] || values[a] - values[b] || a - b;
  }
  order.sort(compare);
  const rank = new Int32Array(n);
  for (let r = 0; r < n; r++) rank[order[r]] = r;
  return rank;
}

const ranks = new WeakMap<ReviewIndex, Map<string, Int32Array>>();

export function ranksOf(ix: ReviewIndex, sort: ReviewSort): Int32Array {
  let byKey = ranks.get(ix);
  if (!byKey) ranks.set(ix, (byKey = new Map()));
  const k = `${sort.key}:${sort.dir}`;
  let r = byKey.get(k);
  if (!r) byKey.set(k, (r = rankEntries(ix.entries, sort.key, sort.dir)));
  return r;
}

// The filtered list in the chosen order (the list itself without a sort).
// The result is kept per filtered list and sort, so the same inputs give
// the same array.
const sorted = new WeakMap<ScanEntry[], Map<string, ScanEntry[]>>();

export function sortEntries(ix: ReviewIndex, filtered: ScanEntry[], sort: ReviewSort | null): ScanEntry[] {
  if (sort === null || filtered.length < 2) return filtered;
  let byKey = sorted.get(filtered);
  if (!byKey) sorted.set(filtered, (byKey = new Map()));
  const k = `${sort.key}:${sort.dir}`;
  const kept = byKey.get(k);
  if (kept) return kept;
  const rank = ranksOf(ix, sort);
  const positions = filteredPositions(ix, filtered);
  // The ranks are a permutation of the index's positions: each filtered
  // entry is put at its rank, and the gaps are squeezed out.
  const slots = new Int32Array(ix.entries.length).fill(-1);
  for (let j = 0; j < positions.length; j++) if (positions[j] >= 0) slots[rank[positions[j]]] = positions[j];
  const out: ScanEntry[] = [];
  for (let r = 0; r < slots.length; r++) if (slots[r] >= 0) out.push(ix.entries[slots[r]]);
  noteFileCount(out, fileCount(filtered));
  byKey.set(k, out);
  return out;
}
