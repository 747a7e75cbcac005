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

// A lower-cased text without its accents (é compares as e).
export function folded(lower: string): string {
  return NON_ASCII.test(lower) ? lower.normalize("NFD").replace(MARKS, "") : lower;
}

const isDigit = (c: number) => c >= 48 && c <= 57;

// Compares two folded texts as people read names: runs of digits by their
// value (img_2 before img_10; leading zeros count only between equal
// values), everything else by character.  Negative, zero or positive.
export function naturalCompare(a: string, b: string): number {
  const la = a.length;
  const lb = b.length;
  let i = 0;
  let j = 0;
  let zeros = 0; // the first difference in leading zeros, for equal values
  while (i < la && j < lb) {
    const ca = a.charCodeAt(i);
    const cb = b.charCodeAt(j);
    if (isDigit(ca) && isDigit(cb)) {
      let za = i;
      while (za < la - 1 && a.charCodeAt(za) === 48 && isDigit(a.charCodeAt(za + 1))) za++;
      let zb = j;
      while (zb < lb - 1 && b.charCodeAt(zb) === 48 && isDigit(b.charCodeAt(zb + 1))) zb++;
      let ea = za;
      while (ea < la && isDigit(a.charCodeAt(ea))) ea++;
      let eb = zb;
      while (eb < lb && isDigit(b.charCodeAt(eb))) eb++;
      if (ea - za !== eb - zb) return ea - za - (eb - zb);
      for (let k = 0; k < ea - za; k++) {
        const d = a.charCodeAt(za + k) - b.charCodeAt(zb + k);
        if (d) return d;
      }
      if (!zeros) zeros = za - i - (zb - j);
      i = ea;
      j = eb;
      continue;
    }
    if (ca !== cb) return ca - cb;
    i++;
    j++;
  }
  return la - i - (lb - j) || zeros;
}

// The folder part of an entry's path (the path without its last name).
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return cut <= 0 ? "" : path.slice(0, cut);
}

// Where each entry of the index stands in the order (0 first).  Names are
// compared as they come (lower-cased by the index, folded where they hold
// accents): making a sort key of every name first costs more than the sort.
function rankEntries(ix: ReviewIndex, key: SortKey, dir: SortDir): Int32Array {
  const { entries } = ix;
  const n = entries.length;
  const sign = dir === "asc" ? 1 : -1;
  const order = new Array<number>(n);
  for (let i = 0; i < n; i++) order[i] = i;
  const dirs = new Uint8Array(n);
  for (let i = 0; i < n; i++) dirs[i] = entries[i].is_dir ? 0 : 1;
  let compare: (a: number, b: number) => number;
  if (key === "name" || key === "folder") {
    const names = ix.lowerName.map(folded);
    if (key === "name") {
      compare = (a, b) => dirs[a] - dirs[b] || sign * naturalCompare(names[a], names[b]) || a - b;
    } else {
      const folders = ix.lowerPath.map((p) => folded(folderOf(p)));
      compare = (a, b) =>
        dirs[a] - dirs[b] || sign * (naturalCompare(folders[a], folders[b]) || naturalCompare(names[a], names[b])) || a - b;
    }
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
  if (!r) byKey.set(k, (r = rankEntries(ix, sort.key, sort.dir)));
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
