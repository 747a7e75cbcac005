// The files the deep scan found again by their signature: it names each by
// its source, record number and size (FoundBySignature) instead of sending
// a carved copy, and the page marks the listed entry.  A file listed only
// after the signature search comes with the first byte of the carve sent
// before that is the same file ("carved"): that carved entry goes.
import type { ListedFileRef, ScanEntry } from "../../bridge";

function refKey(source: string, record: number, size: number): string {
  return `${source}:${record}:${size}`;
}

// Where the entries of a list stand, by their names in FoundBySignature
// (listed ones) and by first byte and size (carved ones); kept by the
// caller from one event to the next, and extended with the entries that
// arrived in between.
export interface ListedIndex {
  indexed: number; // entries of the list looked at so far
  listed: Map<string, number[]>;
  carved: Map<string, number>;
}

export function newListedIndex(): ListedIndex {
  return { indexed: 0, listed: new Map(), carved: new Map() };
}

function extend(list: readonly ScanEntry[], index: ListedIndex): void {
  for (let i = index.indexed; i < list.length; i++) {
    const e = list[i];
    if (e.is_dir) continue;
    if (e.source === "Carved") {
      index.carved.set(`${e.record_number}:${e.size}`, i);
      continue;
    }
    const k = refKey(String(e.source), e.record_number, e.size);
    const at = index.listed.get(k);
    if (at) at.push(i);
    else index.listed.set(k, [i]);
  }
  index.indexed = list.length;
}

// Marks the entries of `list` that `found` names (found_by_signature),
// each replaced by a marked copy in place, and takes out the carved
// entries it names.  Gives the number of entries marked.
export function markFoundBySignature(list: ScanEntry[], found: readonly ListedFileRef[], index: ListedIndex): number {
  if (!Array.isArray(found) || found.length === 0) return 0;
  extend(list, index);
  let marked = 0;
  const drop = new Set<number>();
  for (const f of found) {
    if (!f || typeof f !== "object") continue;
    for (const i of index.listed.get(refKey(String(f.source), f.record_number, f.size)) ?? []) {
      const e = list[i];
      if (e && !e.found_by_signature) {
        list[i] = { ...e, found_by_signature: true };
        marked++;
      }
    }
    if (typeof f.carved === "number") {
      const i = index.carved.get(`${f.carved}:${f.size}`);
      if (i !== undefined) drop.add(i);
    }
  }
  if (drop.size > 0) {
    let to = 0;
    for (let i = 0; i < list.length; i++) if (!drop.has(i)) list[to++] = list[i];
    list.length = to;
    // The positions moved: the index is made again on the next event.
    Object.assign(index, newListedIndex());
  }
  return marked;
}
