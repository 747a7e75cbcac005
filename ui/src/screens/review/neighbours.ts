// The entry before or after one of a list, optionally only among those that
// pass a test (a preview goes from one previewable file to the next); null
// at the list's ends, or when the entry is no longer in the list.
import type { ScanEntry } from "../../bridge";

export function neighbour(
  list: readonly ScanEntry[],
  from: ScanEntry,
  dir: 1 | -1,
  wanted?: (e: ScanEntry) => boolean,
): ScanEntry | null {
  const at = list.indexOf(from);
  if (at < 0) return null;
  for (let i = at + dir; i >= 0 && i < list.length; i += dir) {
    if (!wanted || wanted(list[i])) return list[i];
  }
  return null;
}
