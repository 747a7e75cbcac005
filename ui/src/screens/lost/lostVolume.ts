// Helpers of the lost-volumes tool: how a partition row travels to a scan,
// and how offsets are written.  The synthetic disk a scan of a found volume
// runs on is built by the frame when the scan starts.
import { filesystemLabel } from "../../frame/labels";
import type { DiskInfo, LostVolumeCandidate, PartitionInfo } from "../../bridge";

// Whether a scan can run on a volume whose boot sector the back end named
// `filesystem` (null: none of ours was recognised there): a quick scan reads
// only the file systems the scanners know; a deep scan carves any space.
const SCANNED = new Set(["Ntfs", "ExFat", "Fat12", "Fat16", "Fat32"]);

export function canScan(filesystem: string | null | undefined, deep: boolean): boolean {
  return deep || (typeof filesystem === "string" && SCANNED.has(filesystem));
}

// The size a boot sector claims when it is more than the room it has (its
// partition's length), else null.
export function claimsMoreThan(claimed: number | null | undefined, room: number | null | undefined): number | null {
  if (typeof claimed !== "number" || typeof room !== "number" || !Number.isFinite(claimed) || !Number.isFinite(room)) return null;
  return claimed > room ? claimed : null;
}

// A partition row scanned from the table: the back end recognises the file
// system itself, so the row travels as an NTFS-shaped candidate.
export function candidateFromPartition(row: PartitionInfo): LostVolumeCandidate {
  return { offset: row.offset, kind: "Ntfs", bytesPerSector: 512, sizeBytes: row.length };
}

export { hexOffset } from "../../frame/format";

// The whole disk as a candidate for a deep scan (what the tool offers when
// the search finds no volume): kind Unknown, every byte of the disk.
export function wholeDiskCandidate(d: Pick<DiskInfo, "size_bytes">): LostVolumeCandidate {
  return { offset: 0, kind: "Unknown", bytesPerSector: 512, sizeBytes: d.size_bytes };
}

// A found kind or a table's file system as the rest of the page writes it
// ("Fat32" reads "FAT32"); a kind the page does not know stays as it is.
export function kindLabel(kind: string | null | undefined): string {
  if (!kind) return "—";
  if (kind === "Fat12") return "FAT12";
  if (kind === "Fat16") return "FAT16";
  const label = filesystemLabel(kind);
  return label === "?" ? kind : label;
}

// The search's progress from its first and latest "lost-volume-progress"
// events: the share searched, the rate since the first one and the time left
// at that rate (null until there is a rate).
export interface SearchSample {
  atMs: number;
  done: number;
  total: number;
}

export interface SearchFigures {
  done: number;
  total: number;
  percent: number;
  bytesPerSec: number | null;
  secondsLeft: number | null;
}

export function searchFigures(first: SearchSample, last: SearchSample): SearchFigures {
  const total = Number.isFinite(last.total) && last.total > 0 ? last.total : 0;
  const done = Math.max(0, Math.min(Number.isFinite(last.done) ? last.done : 0, total));
  const percent = total > 0 ? (done / total) * 100 : 0;
  const seconds = (last.atMs - first.atMs) / 1000;
  const gained = done - first.done;
  const bytesPerSec = seconds > 0.2 && gained > 0 ? gained / seconds : null;
  const secondsLeft = bytesPerSec !== null ? (total - done) / bytesPerSec : null;
  return { done, total, percent, bytesPerSec, secondsLeft };
}

// The payload of a progress event as numbers, or null when it is not one.
export function progressPayload(p: unknown): { done: number; total: number } | null {
  if (typeof p !== "object" || p === null) return null;
  const { done, total } = p as { done?: unknown; total?: unknown };
  if (typeof done !== "number" || typeof total !== "number" || !Number.isFinite(done) || !Number.isFinite(total)) return null;
  if (done < 0 || total < 0) return null;
  return { done, total };
}
