// Records of the lost-volumes tool: partition rows and found boot sectors as
// the back end sends them, and the synthetic disk and volume reference by
// which a scan of one of them travels through the scan, review and recovery.

export interface PartitionInfo {
  index: number;
  scheme: string;
  offset: number;
  length: number;
  typeCode: string;
  typeName: string;
  name: string;
  logical: boolean;
  filesystem: string | null;
}

export type LostVolumeKind = "Ntfs" | "ExFat" | "Fat12" | "Fat16" | "Fat32";

export interface LostVolumeCandidate {
  offset: number;
  kind: LostVolumeKind | string;
  bytesPerSector: number;
  sizeBytes: number;
}

export interface LostVolumeRef {
  devicePath: string;
  offset: number;
  size: number;
}

// What the tool hands to the frame to start a scan (never a deep one).
export interface LostScanRequest {
  candidate: LostVolumeCandidate;
  devicePath: string;
  deep: false;
}

// A partition row scanned from the table: the back end recognises the file
// system itself, so the row travels as an NTFS-shaped candidate.
export function candidateFromPartition(row: PartitionInfo): LostVolumeCandidate {
  return { offset: row.offset, kind: "Ntfs", bytesPerSector: 512, sizeBytes: row.length };
}

export function filesystemOfKind(kind: string): "Ntfs" | "Fat16" | "Fat32" | "ExFat" {
  switch (kind) {
    case "Fat12":
    case "Fat16":
      return "Fat16";
    case "Fat32":
      return "Fat32";
    case "ExFat":
      return "ExFat";
    default:
      return "Ntfs";
  }
}

// The disk record the scan screen and the review show for a lost volume: one
// volume without a drive letter, named by the disk's device path.
export function lostVolumeDisk(devicePath: string, c: LostVolumeCandidate) {
  return {
    device_path: devicePath,
    index: -1,
    model: "",
    size_bytes: c.sizeBytes,
    media_type: "Unknown" as const,
    is_system_disk: false,
    serial: null,
    firmware: null,
    bus: "Unknown" as const,
    logical_sector_size: null,
    physical_sector_size: null,
    volumes: [
      {
        volume_path: devicePath,
        drive_letter: null,
        label: "",
        filesystem: filesystemOfKind(c.kind),
        size_bytes: c.sizeBytes,
        free_bytes: 0,
        is_in_use: false,
        trim_enabled: null,
        disk_index: null,
        serial_number: null,
        cluster_size: null,
      },
    ],
  };
}

export function lostVolumeRef(devicePath: string, c: LostVolumeCandidate): LostVolumeRef {
  return { devicePath, offset: c.offset, size: c.sizeBytes };
}

// "0x" and the offset in upper-case hexadecimal (1048576 gives 0x100000).
export function hexOffset(offset: number): string {
  if (!Number.isFinite(offset) || offset < 0) return "0x?";
  return "0x" + Math.trunc(offset).toString(16).toUpperCase();
}
