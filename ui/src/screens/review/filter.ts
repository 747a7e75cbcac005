// What the review step derives from the found entries: the counts by
// source, the entries grouped by kind, and the filtered list.
//
// The index is built once per entry list; filtering then runs over plain
// arrays (kinds and one lower-cased search text per entry made up front), so
// a list of hundreds of thousands of entries filters within a frame.
import { fileKindOf, type FileKind } from "../../frame/fileKind";
import { fill, SCREEN_TEXTS } from "../../texts/screenTexts";
import { fileCount, noteFileCount } from "../../frame/entries";
import { formatCount } from "../../frame/format";
import type { ReviewFilters } from "../../frame/screenProps";
import type { ScanEntry } from "../../bridge";

export type KindChoice = ReviewFilters["kind"];

// The frame's filter record with the debounced query in place of the typed one.
export type FilterValues = ReviewFilters;

export const NO_FILTER: FilterValues = { query: "", kind: "all", minSizeMb: "", maxSizeMb: "", fromDate: "", toDate: "" };

export interface SourceCounts {
  mft: number;
  index: number;
  fat: number;
  carved: number;
  candidates: number;
}

export interface ReviewIndex {
  entries: ScanEntry[];
  kinds: (FileKind | null)[]; // null for folders
  lowerName: string[];
  lowerPath: string[];
  // What the search text is looked for in: the lower-cased path where it
  // ends with the name (the name is then part of it), else name and path
  // joined by a line break, which a search text never holds.
  searchText: string[];
  groups: Map<FileKind, number[]>; // positions of the non-folder entries of each kind, in arrival order
  counts: SourceCounts;
  files: number; // entries that are not folders
}

export function buildReviewIndex(entries: ScanEntry[]): ReviewIndex {
  const n = entries.length;
  const kinds = new Array<FileKind | null>(n);
  const lowerName = new Array<string>(n);
  const lowerPath = new Array<string>(n);
  const searchText = new Array<string>(n);
  const groups = new Map<FileKind, number[]>();
  const counts: SourceCounts = { mft: 0, index: 0, fat: 0, carved: 0, candidates: 0 };
  let fileTotal = 0;
  for (let i = 0; i < n; i++) {
    const e = entries[i];
    const name = (lowerName[i] = (e.name ?? "").toLowerCase());
    const path = (lowerPath[i] = (e.path ?? "").toLowerCase());
    searchText[i] = path.endsWith(name) ? path : `${name}\n${path}`;
    if (e.is_dir) {
      kinds[i] = null;
      continue;
    }
    fileTotal++;
    const k = fileKindOf(e.name ?? "");
    kinds[i] = k;
    let g = groups.get(k);
    if (!g) groups.set(k, (g = []));
    g.push(i);
    switch (e.source) {
      case "NtfsMft":
        counts.mft++;
        break;
      case "NtfsIndex":
        counts.index++;
        break;
      case "FatDirectory":
      case "ExfatDirectory":
        counts.fat++;
        break;
      case "Carved":
      case "CarvedFragmented":
        counts.carved++;
        break;
    }
  }
  counts.candidates = counts.mft + counts.index + counts.fat + counts.carved;
  noteFileCount(entries, fileTotal);
  return { entries, kinds, lowerName, lowerPath, searchText, groups, counts, files: counts.candidates };
}

// A size bound in bytes, or null when the input is empty or not a number.
function sizeBound(text: string): number | null {
  if (text.trim() === "") return null;
  const v = Number(text);
  return Number.isFinite(v) ? v * 1_048_576 : null;
}

// Unix seconds of a local time on the day "YYYY-MM-DD", or null.
function dayBound(text: string, h: number, m: number, s: number): number | null {
  const match = /^(\d{4,})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!match) return null;
  const t = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), h, m, s).getTime();
  return Number.isFinite(t) ? t / 1000 : null;
}

export function isUnfiltered(f: FilterValues): boolean {
  return (
    f.query.trim() === "" &&
    f.kind === "all" &&
    f.minSizeMb === "" &&
    f.maxSizeMb === "" &&
    f.fromDate === "" &&
    f.toDate === ""
  );
}

// The last pass of each index: the filters other than the text, the text,
// the positions that passed, where the text was first found in each, and the
// list made of them.  Typing one more character only narrows the result:
// the next pass looks at those positions alone, and mostly finds the longer
// text where the shorter one was (its first place cannot come before).
interface LastPass {
  rest: string;
  q: string;
  hits: Int32Array;
  at: Int32Array | null; // first place of q in each hit's search text (a one-line q only)
  out: ScanEntry[];
}
const lastPass = new WeakMap<ReviewIndex, LastPass>();

export function filterEntries(ix: ReviewIndex, f: FilterValues): ScanEntry[] {
  if (isUnfiltered(f)) return ix.entries;
  const q = f.query.trim().toLowerCase();
  const min = sizeBound(f.minSizeMb);
  const max = sizeBound(f.maxSizeMb);
  const dated = f.fromDate !== "" || f.toDate !== "";
  const from = dayBound(f.fromDate, 0, 0, 0);
  const to = dayBound(f.toDate, 23, 59, 59);
  const { entries, lowerName, lowerPath, searchText } = ix;
  const sized = min !== null || max !== null;
  const oneText = !q.includes("\n");
  const texted = q !== "";

  const rest = JSON.stringify([f.kind, f.minSizeMb, f.maxSizeMb, f.fromDate, f.toDate]);
  const prev = lastPass.get(ix);
  if (prev && prev.rest === rest && prev.q === q) return prev.out;
  // Where to look: the last pass's hits when the text only grew, else the
  // kind's group (non-folder entries of that kind), else every entry.
  const narrowing = prev !== undefined && prev.rest === rest && prev.q !== "" && q.startsWith(prev.q);
  const candidates: ArrayLike<number> | null = narrowing ? prev.hits : f.kind !== "all" ? (ix.groups.get(f.kind) ?? []) : null;
  // Narrowing, the other filters passed already: only the text is tested.
  const others = !narrowing && (sized || dated);
  const prevAt = narrowing && oneText ? prev.at : null;
  // One character typed: the longer text stands where the shorter one was
  // when that character follows it there.
  const last = q.length - 1;
  const oneMore = prevAt !== null && prev !== undefined && prev.q.length === last;
  const lastCode = q.charCodeAt(last);
  const total = candidates ? candidates.length : entries.length;
  const hits = new Int32Array(total);
  const at = texted && oneText ? new Int32Array(total) : null;
  let count = 0;
  let files = 0;

  for (let j = 0; j < total; j++) {
    const i = candidates ? candidates[j] : j;
    const e = entries[i];
    if (others) {
      if (sized && !e.is_dir) {
        if (min !== null && e.size < min) continue;
        if (max !== null && e.size > max) continue;
      }
      if (dated) {
        const m = e.modified;
        if (m === null || m === undefined) continue;
        if (from !== null && m < from) continue;
        if (to !== null && m > to) continue;
      }
    }
    if (at) {
      const s = searchText[i];
      let p: number;
      if (prevAt) {
        const was = prevAt[j];
        const there = oneMore ? s.charCodeAt(was + last) === lastCode : s.startsWith(q, was);
        p = there ? was : s.indexOf(q, was + 1);
      } else p = s.indexOf(q);
      if (p < 0) continue;
      at[count] = p;
    } else if (texted && !lowerName[i].includes(q) && !lowerPath[i].includes(q)) continue;
    hits[count++] = i;
    if (!e.is_dir) files++;
  }

  let out: ScanEntry[];
  if (narrowing && count === total) {
    out = prev.out; // nothing dropped: the same list
  } else {
    out = new Array<ScanEntry>(count);
    for (let j = 0; j < count; j++) out[j] = entries[hits[j]];
    noteFileCount(out, files);
  }
  lastPass.set(ix, { rest, q, hits: count === total ? hits : hits.slice(0, count), at: at && (count === total ? at : at.slice(0, count)), out });
  return out;
}

// The positions in the index of a list's entries: every position for the
// whole list, the last pass's hits for the list it made, else looked up.
const positionMaps = new WeakMap<ReviewIndex, Map<ScanEntry, number>>();

export function filteredPositions(ix: ReviewIndex, list: ScanEntry[]): Int32Array {
  if (list === ix.entries) {
    const all = new Int32Array(list.length);
    for (let i = 0; i < all.length; i++) all[i] = i;
    return all;
  }
  const pass = lastPass.get(ix);
  if (pass && pass.out === list) return pass.hits;
  let map = positionMaps.get(ix);
  if (!map) {
    map = new Map();
    ix.entries.forEach((e, i) => map!.set(e, i));
    positionMaps.set(ix, map);
  }
  const out = new Int32Array(list.length);
  for (let j = 0; j < list.length; j++) out[j] = map.get(list[j]) ?? -1;
  return out;
}

// The count at the right of the filter bar: "N total", or "shown of all
// match" once any filter narrows the list (the typed text, the kind, a size
// or a date bound).
export type Bounds = Pick<FilterValues, "minSizeMb" | "maxSizeMb" | "fromDate" | "toDate">;

export function countText(
  ix: ReviewIndex,
  filtered: ScanEntry[],
  typedQuery: string,
  kind: KindChoice,
  lang: string,
  bounds?: Bounds,
): string {
  const fmt = (n: number) => formatCount(n, lang);
  const texts = SCREEN_TEXTS[lang === "it" ? "it" : "en"];
  const bounded = bounds !== undefined && !isUnfiltered({ ...bounds, query: "", kind: "all" });
  if (typedQuery !== "" || kind !== "all" || bounded) {
    return fill(texts.countOf, { shown: fmt(fileCount(filtered)), all: fmt(ix.files) });
  }
  return fill(texts.countTotal, { count: fmt(ix.files) });
}
