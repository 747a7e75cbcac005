// The forensic tool's rules, apart from its look: which volumes can be
// acquired, when Start is allowed, the request, the texts of refusals, what
// the log check means, the progress figures, the passes and what a re-hash
// found.
import { isSupportedFilesystem } from "../../frame/labels";
import { rejectionCode, rejectionText } from "../../bridge";
import type { CaseFields, DiskInfo, ErrorCode, ForensicProgress, LogVerdict, RehashOutcome, VolumeInfo } from "../../bridge";
import { withWholeDisk } from "../../frame/wholeDisk";
import type { TextKey } from "../../texts";
import type { ScreenTextKey } from "../../texts/screenTexts";

export const EMPTY_CASE: CaseFields = { caseNumber: "", examiner: "", legalAuthority: "", notes: "" };

// ---- volumes ----------------------------------------------------------------------

// Every volume of a supported file system and then the whole disk, over
// all disks in list order: examiners image whole disks first.
export function offeredVolumes(disks: readonly DiskInfo[]): { disk: DiskInfo; volume: VolumeInfo }[] {
  const out: { disk: DiskInfo; volume: VolumeInfo }[] = [];
  for (const disk of disks) {
    const supported = disk.volumes.filter((v) => isSupportedFilesystem(v.filesystem));
    for (const volume of withWholeDisk(disk, supported)) out.push({ disk, volume });
  }
  return out;
}

// ---- the form ------------------------------------------------------------------------

export function trimCase(c: CaseFields): CaseFields {
  return {
    caseNumber: c.caseNumber.trim(),
    examiner: c.examiner.trim(),
    legalAuthority: c.legalAuthority.trim(),
    notes: c.notes.trim(),
  };
}

export function canStart(f: { running: boolean; consent: boolean; destDir: string | null; fields: CaseFields }): boolean {
  const c = trimCase(f.fields);
  return (
    !f.running && f.consent && !!f.destDir && c.caseNumber !== "" && c.examiner !== "" && c.legalAuthority !== ""
  );
}

// The one argument of forensic_acquire.  The page never acquires a lost volume.
export function acquireRequest(volumePath: string, destDir: string, fields: CaseFields) {
  return { volumePath, lostVolume: null, destDir, case: trimCase(fields) };
}

const ERROR_KEYS: Partial<Record<ErrorCode, TextKey>> = {
  case_number_required: "forensicErrCaseNumber",
  examiner_required: "forensicErrExaminer",
  legal_authority_required: "forensicErrAuthority",
  destination_on_source_medium: "forensicErrDestination",
  source_length_unknown: "forensicErrLength",
};

// A refusal of the acquisition as the page shows it: the five codes by the
// page's own texts, any other by the back end's text.
export function acquireErrorText(err: unknown, t: (key: TextKey) => string): string {
  const code = rejectionCode(err);
  const key = Object.hasOwn(ERROR_KEYS, code) ? ERROR_KEYS[code] : undefined;
  return key ? t(key) : rejectionText(err);
}

// Whether an acquisition's refusal is its stop on request.
export function isAcquisitionStop(err: unknown): boolean {
  return rejectionCode(err) === "cancelled";
}

// ---- the log check ------------------------------------------------------------------

// The log counts as intact only when its chain checks out and it holds
// entries: a folder without "audit.log" is checked as an empty log, which
// proves nothing about the case.
export function logIsIntact(v: LogVerdict | null | undefined): boolean {
  return !!v && v.status === "valid" && typeof v.entries === "number" && v.entries > 0;
}

// ---- progress ----------------------------------------------------------------------------

const PASS_KEYS: Record<string, ScreenTextKey> = {
  copy: "forensicPassCopy",
  retry: "forensicPassRetry",
  trim: "forensicPassTrim",
  scrape: "forensicPassScrape",
  verify: "forensicPassVerify",
};

// The pass of an acquisition as the page names it; null for none it knows.
export function passTextKey(p: ForensicProgress): ScreenTextKey | null {
  return p.pass && Object.hasOwn(PASS_KEYS, p.pass) ? PASS_KEYS[p.pass] : null;
}

// ---- hashing an image again ----------------------------------------------------------------

// What a re-hash found: the image as its manifest and its log entry have it,
// or which of the two it no longer matches.
export function rehashFinding(r: RehashOutcome): { tone: "green" | "red" | "amber"; key: ScreenTextKey; what?: ScreenTextKey } {
  if (!r.manifestMatch && r.logMatch === false) return { tone: "red", key: "forensicRehashMismatch", what: "forensicRehashBoth" };
  if (!r.manifestMatch) return { tone: "red", key: "forensicRehashMismatch", what: "forensicRehashManifest" };
  if (r.logMatch === false) return { tone: "red", key: "forensicRehashMismatch", what: "forensicRehashLog" };
  if (r.logMatch === null) return { tone: "amber", key: "forensicRehashNoLog" };
  return { tone: "green", key: "forensicRehashMatch" };
}

export interface ProgressFigures {
  percent: number; // 0..100
  rate: number; // bytes per second, 0 while unknown
  secondsLeft: number; // 0 while the rate is unknown
}

export function progressFigures(p: ForensicProgress, startedAtMs: number, nowMs: number): ProgressFigures {
  const percent = p.total > 0 ? Math.min(100, (p.done / p.total) * 100) : 0;
  const elapsed = Math.max(0, (nowMs - startedAtMs) / 1000);
  const rate = elapsed > 0 ? p.done / elapsed : 0;
  const secondsLeft = rate > 0 ? Math.max(0, p.total - p.done) / rate : 0;
  return { percent, rate, secondsLeft };
}

// ---- stopping and the read-rate limit ---------------------------------------------------

// The read-rate limit the settings keep for "no limit".
export const NO_LIMIT_MB_PER_SEC = 2048;

// The limit holds the acquisition back: a limit is set and the recent rate
// is within 20 % of it (or above, between two meter checks).
export function limitIsSlowing(bytesPerSec: number, limitMbPerSec: number): boolean {
  if (!(limitMbPerSec > 0) || limitMbPerSec >= NO_LIMIT_MB_PER_SEC || !(bytesPerSec > 0)) return false;
  return bytesPerSec >= 0.8 * limitMbPerSec * 1024 * 1024;
}

// The rate over the last `windowMs` of progress samples (time, bytes done),
// oldest first; 0 until two samples span some time.
export function recentRate(samples: readonly { atMs: number; done: number }[], windowMs = 2000): number {
  if (samples.length < 2) return 0;
  const last = samples[samples.length - 1];
  let first = samples[0];
  for (const s of samples) {
    if (last.atMs - s.atMs <= windowMs) {
      first = s;
      break;
    }
  }
  if (first === last) first = samples[samples.length - 2];
  const seconds = (last.atMs - first.atMs) / 1000;
  return seconds > 0 && last.done >= first.done ? (last.done - first.done) / seconds : 0;
}

// The case folder inside the destination, named as the back end names it:
// every character other than an ASCII letter, digit or "-" becomes one "_";
// "case" when the number is empty.
export function caseFolderName(caseNumber: string): string {
  let out = "";
  for (const ch of caseNumber) out += /^[A-Za-z0-9-]$/.test(ch) ? ch : "_";
  return out === "" ? "case" : out;
}
