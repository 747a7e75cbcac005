// Formatters shared by every screen.  Numbers, sizes and dates are written
// in the page's language (set by the language provider before the screens
// render; English until then).

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB", "EB"];

let currentLang = "en";

export function setFormatLanguage(lang: string): void {
  currentLang = lang === "it" ? "it" : "en";
}

export function localeOf(lang: string = currentLang): string {
  return lang === "it" ? "it-IT" : "en-US";
}

// Formatters are costly to make (a long list formats thousands of values):
// one per locale and form, made once.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>();
function formatter<T extends Intl.NumberFormat | Intl.DateTimeFormat>(key: string, make: () => T): T {
  let f = formatters.get(key) as T | undefined;
  if (!f) formatters.set(key, (f = make()));
  return f;
}

// A number with a fixed count of decimals, in the language's form ("1.5" / "1,5").
export function formatDecimal(n: number, decimals: number, lang: string = currentLang): string {
  const v = Number.isFinite(n) ? n : 0;
  const locale = localeOf(lang);
  return formatter(`d:${locale}:${decimals}`, () =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: decimals, maximumFractionDigits: decimals, useGrouping: false }),
  ).format(v);
}

// 0 gives "0 B"; otherwise binary units, no decimals for bytes, one otherwise.
export function formatBytes(n: number, lang: string = currentLang): string {
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  const i = Math.min(6, Math.max(0, Math.floor(Math.log(n) / Math.log(1024))));
  const value = n / 1024 ** i;
  return `${formatDecimal(value, i === 0 ? 0 : 1, lang)} ${UNITS[i]}`;
}

// Unix seconds in the given locale (else the page language's); a missing value gives "—".
export function formatDateTime(seconds: number | null | undefined, locale?: string): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return "—";
  const loc = locale ?? localeOf();
  return formatter(`t:${loc}`, () =>
    new Intl.DateTimeFormat(loc, {
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
      hour: "2-digit",
      minute: "2-digit",
      second: "2-digit",
    }),
  ).format(new Date(seconds * 1000));
}

// Whole seconds, never below 0: "1h 2m 5s", "2m 5s" or "5s".
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) ? Math.max(0, Math.round(seconds)) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

// A count grouped for the page's language ("12,345" / "12.345").
export function formatCount(n: number, lang: string = currentLang): string {
  const locale = localeOf(lang);
  return formatter(`c:${locale}`, () => new Intl.NumberFormat(locale, { useGrouping: true })).format(n);
}

// "0x" and an offset in upper-case hexadecimal (1048576 gives 0x100000).
export function hexOffset(offset: number): string {
  if (!Number.isFinite(offset) || offset < 0) return "0x?";
  return "0x" + Math.trunc(offset).toString(16).toUpperCase();
}
