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

// What an <img> of a row shows for an icon: a short blob: address made
// once per icon from its data URL (a row that shows another entry as the
// list scrolls sets its icon again, and a data URL of several kilobytes is
// read anew each time it is set); the data URL itself where blob addresses
// cannot be made.
const shown = new Map<string, string>();
function shownUrl(dataUrl: string): string {
  let url = shown.get(dataUrl);
  if (url === undefined) {
    url = dataUrl;
    const comma = dataUrl.indexOf(",");
    if (typeof URL.createObjectURL === "function" && comma > 0 && dataUrl.slice(0, comma).endsWith(";base64")) {
      try {
        const bin = atob(dataUrl.slice(comma + 1));
        const bytes = new Uint8Array(bin.length);
        for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        url = URL.createObjectURL(new Blob([bytes], { type: dataUrl.slice(5, dataUrl.indexOf(";")) }));
      } catch {
        url = dataUrl;
      }
    }
    shown.set(dataUrl, url);
  }
  return url;
}

// The icon of an extension for a row (an address for an <img>); null while
// loading or when there is none.  A known icon is given at once, in the same render (rows are reused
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
  return known ? shownUrl(known) : null;
}

// For tests: another way to ask, and an empty cache.
export function resetIconsForTests(f: Fetch): void {
  answers.clear();
  shown.clear();
  inFlight.clear();
  fetchIcon = f;
}
