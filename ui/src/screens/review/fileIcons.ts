// File-type icons by extension, fetched once per extension for the page's
// lifetime: rows that need the same extension at the same time share one
// request, and a failed request counts as "no icon" and is not repeated.
import { useEffect, useState } from "react";

import { invoke } from "../../bridge";

type Fetch = (extension: string) => Promise<unknown>;

const answers = new Map<string, string | null>();
const inFlight = new Map<string, Promise<string | null>>();
let fetchIcon: Fetch = (extension) => invoke("get_file_type_icon", { extension });

export function iconFor(extension: string): Promise<string | null> {
  const ext = extension.toLowerCase();
  if (answers.has(ext)) return Promise.resolve(answers.get(ext) ?? null);
  const pending = inFlight.get(ext);
  if (pending) return pending;
  const p = fetchIcon(ext)
    .then((a) => (typeof a === "string" && a.startsWith("data:image/") ? a : null))
    .catch(() => null)
    .then((a) => {
      answers.set(ext, a);
      inFlight.delete(ext);
      return a;
    });
  inFlight.set(ext, p);
  return p;
}

// The known answer at once (undefined while not yet known).
export function knownIcon(extension: string): string | null | undefined {
  return answers.get(extension.toLowerCase());
}

// The icon of an extension for a row; null while loading or when there is
// none.  A known icon is given at once, in the same render (rows are reused
// for other entries as the list scrolls); one not yet known renders the row
// again when it arrives.
export function useFileTypeIcon(extension: string, wanted: boolean): string | null {
  const [, arrived] = useState(0);
  const known = wanted ? knownIcon(extension) : null;
  useEffect(() => {
    if (!wanted || knownIcon(extension) !== undefined) return;
    let alive = true;
    void iconFor(extension).then(() => {
      if (alive) arrived((n) => n + 1);
    });
    return () => {
      alive = false;
    };
  }, [extension, wanted]);
  return known ?? null;
}

// For tests: another way to ask, and an empty cache.
export function resetIconsForTests(f: Fetch): void {
  answers.clear();
  inFlight.clear();
  fetchIcon = f;
}
