// The update check: reads the maker's feed (a JSON document naming the
// latest version and its installer) and accepts it only when the version is
// newer than ours and the download lies on the feed's own host over https.
// Every failure means "no update known", silently: the program works the same
// without the feed.
import { VERSION } from "../../version";

export interface UpdateInfo {
  version: string;
  downloadUrl: string;
  notes?: Record<string, string>;
  publishedAt?: string;
  sha256?: string;
}

export const CHECK_INTERVAL_MS = 3_600_000;
export const REQUEST_TIMEOUT_MS = 15_000;

// "1.2.3" (blanks around allowed) gives [1, 2, 3]; anything else gives null.
export function parseVersion(text: string): [number, number, number] | null {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(text.trim());
  if (!m) return null;
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

// True when a is a later version than b; false when either does not parse.
export function isNewerVersion(a: string, b: string): boolean {
  const va = parseVersion(a);
  const vb = parseVersion(b);
  if (!va || !vb) return false;
  for (let i = 0; i < 3; i++) {
    if (va[i] !== vb[i]) return va[i] > vb[i];
  }
  return false;
}

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// A download address is followed only when it is https on exactly the feed's
// host name (no subdomain, no other host).
export function acceptDownloadUrl(url: string, feedUrl: string): boolean {
  const u = parseUrl(url);
  const feed = parseUrl(feedUrl);
  if (!u || !feed) return false;
  return u.protocol === "https:" && u.hostname !== "" && u.hostname === feed.hostname;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// The feed itself must be https.  Only where the page runs under the test
// bridge may it be plain http on this machine's loopback address.
export function acceptFeedUrl(feedUrl: string, allowLoopbackHttp: boolean): boolean {
  const u = parseUrl(feedUrl);
  if (!u) return false;
  if (u.protocol === "https:") return u.hostname !== "";
  return allowLoopbackHttp && u.protocol === "http:" && LOOPBACK_HOSTS.has(u.hostname);
}

// The feed document as we accept it, or null.
export function acceptUpdateInfo(doc: unknown, feedUrl: string, current = VERSION): UpdateInfo | null {
  if (!doc || typeof doc !== "object" || Array.isArray(doc)) return null;
  const d = doc as Record<string, unknown>;
  if (typeof d.version !== "string" || typeof d.downloadUrl !== "string") return null;
  if (!parseVersion(d.version) || !acceptDownloadUrl(d.downloadUrl, feedUrl)) return null;
  if (!isNewerVersion(d.version, current)) return null;
  const info: UpdateInfo = { version: d.version.trim(), downloadUrl: d.downloadUrl };
  if (d.notes && typeof d.notes === "object" && !Array.isArray(d.notes)) {
    const notes: Record<string, string> = {};
    for (const [lang, text] of Object.entries(d.notes as Record<string, unknown>)) {
      if (typeof text === "string") notes[lang] = text;
    }
    info.notes = notes;
  }
  if (typeof d.publishedAt === "string") info.publishedAt = d.publishedAt;
  if (typeof d.sha256 === "string") info.sha256 = d.sha256;
  return info;
}

// The release notes in the page's language, else in English, else none.
export function notesFor(info: UpdateInfo, lang: string): string | null {
  const notes = info.notes ?? {};
  const text = notes[lang] ?? notes.en;
  return typeof text === "string" && text.trim() !== "" ? text : null;
}

export type FetchFn = (input: string, init: RequestInit) => Promise<Response>;

// One check of the feed: the accepted document or null.  Never rejects.
export async function checkForUpdate(
  feedUrl: string,
  fetchFn: FetchFn = (input, init) => fetch(input, init),
  timeoutMs = REQUEST_TIMEOUT_MS,
): Promise<UpdateInfo | null> {
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<null>((resolve) => {
    timer = setTimeout(() => {
      abort.abort();
      resolve(null);
    }, timeoutMs);
  });
  const check = (async () => {
    try {
      const res = await fetchFn(feedUrl, {
        method: "GET",
        cache: "no-store",
        credentials: "omit",
        referrerPolicy: "no-referrer",
        signal: abort.signal,
      });
      if (!res.ok) return null;
      return acceptUpdateInfo(await res.json(), feedUrl);
    } catch {
      return null;
    }
  })();
  try {
    // The time-out also covers a body that never finishes arriving.
    return await Promise.race([check, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
