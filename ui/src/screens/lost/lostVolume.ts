// Helpers of the lost-volumes tool: how a partition row travels to a scan,
// and how offsets are written.  The synthetic disk a scan of a found volume
// runs on is built by the frame when the scan starts.
import type { LostVolumeCandidate, PartitionInfo } from "../../frame/types";

// A partition row scanned from the table: the back end recognises the file
// system itself, so the row travels as an NTFS-shaped candidate.
export function candidateFromPartition(row: PartitionInfo): LostVolumeCandidate {
  return { offset: row.offset, kind: "Ntfs", bytesPerSector: 512, sizeBytes: row.length };
}

// "0x" and the offset in upper-case hexadecimal (1048576 gives 0x100000).
export function hexOffset(offset: number): string {
  if (!Number.isFinite(offset) || offset < 0) return "0x?";
  return "0x" + Math.trunc(offset).toString(16).toUpperCase();
}
