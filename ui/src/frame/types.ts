// The back end's records as the page receives them (JSON keys as sent).
export type FileSystemKind = "Ntfs" | "Fat16" | "Fat32" | "ExFat" | "Ext4" | "Apfs" | "Unknown";
export type MediaType = "Hdd" | "Ssd" | "Removable" | "Unknown";
export type FileSource = "NtfsMft" | "NtfsIndex" | "FatDirectory" | "ExfatDirectory" | "Carved" | "CarvedFragmented";

export interface VolumeInfo {
  volume_path: string;
  drive_letter: string | null;
  label: string;
  filesystem: FileSystemKind | string;
  size_bytes: number;
  free_bytes: number;
  is_in_use: boolean;
  trim_enabled: boolean | null;
  disk_index: number | null;
  serial_number: string | null;
  cluster_size: number | null;
}

export interface DiskInfo {
  device_path: string;
  index: number;
  model: string;
  size_bytes: number;
  media_type: MediaType | string;
  is_system_disk: boolean;
  volumes: VolumeInfo[];
  serial: string | null;
  firmware: string | null;
  bus: string;
  logical_sector_size: number | null;
  physical_sector_size: number | null;
}

export interface ScanEntry {
  record_number: number;
  name: string;
  path: string;
  size: number;
  is_dir: boolean;
  deleted: boolean;
  created: number | null;
  modified: number | null;
  recoverability_score: number;
  source: FileSource | string;
}

export interface LostVolumeRef {
  devicePath: string;
  offset: number;
  size: number;
}

export interface LostVolumeCandidate {
  offset: number;
  kind: string;
  bytesPerSector: number;
  sizeBytes: number;
  // A partition-table entry of the disk starts at this offset.
  inPartitionTable?: boolean;
  // For an NTFS backup boot sector: the offset of the volume it belongs to.
  backupOf?: number | null;
}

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

// The payload of "scan-event".
export type ScanEvent =
  | { type: "Started"; data: { phase: string; total_bytes: number } }
  | { type: "Progress"; data: { bytes_scanned: number; entries_found: number; mb_per_sec: number | null } }
  | { type: "EntryBatch"; data: ScanEntry[] }
  | { type: "Finished"; data: { entries_found: number; elapsed_ms?: number } }
  | { type: "Error"; data: string };
