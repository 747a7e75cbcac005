// The files the deep scan found again by their signature: it names each by
// its source, record number and size (FoundBySignature) instead of sending
// a carved copy, and the page marks the listed entry.
import type { ListedFileRef, ScanEntry } from "../../bridge";

function refKey(source: string, record: number, size: number): string {
  return `${source}:${record}:${size}`;
}

// Marks the entries of `list` that `found` names (found_by_signature),
// each replaced by a marked copy in place.  `index` maps each name to the
// entries' positions; it is made on the first call from the entries sent
// so far (the files named were all listed before the signature search
// began), and kept by the caller for the next ones.  Gives the number of
// entries marked.
export function markFoundBySignature(
  list: ScanEntry[],
  found: readonly ListedFileRef[],
  index: { map: Map<string, number[]> | null },
): number {
  if (!Array.isArray(found) || found.length === 0) return 0;
  if (!index.map) {
    const map = new Map<string, number[]>();
    list.forEach((e, i) => {
      if (e.is_dir) return;
      const k = refKey(String(e.source), e.record_number, e.size);
      const at = map.get(k);
      if (at) at.push(i);
      else map.set(k, [i]);
    });
    index.map = map;
  }
  let marked = 0;
  for (const f of found) {
    if (!f || typeof f !== "object") continue;
    for (const i of index.map.get(refKey(String(f.source), f.record_number, f.size)) ?? []) {
      const e = list[i];
      if (e && !e.found_by_signature) {
        list[i] = { ...e, found_by_signature: true };
        marked++;
      }
    }
  }
  return marked;
}
