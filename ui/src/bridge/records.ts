// The records the shell sends and receives, with their JSON keys as they
// travel: command arguments, answers and event payloads.  Screens read
// these shapes and keep their own rules (labels, checks, figures) beside
// their views.

// ---- disks and volumes --------------------------------------------------------

export type FileSystemKind = "Ntfs" | "Fat16" | "Fat32" | "ExFat" | "Ext4" | "Apfs" | "Unknown";
export type MediaType = "Hdd" | "Ssd" | "Removable" | "Unknown";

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
  // The first sector is damaged: the file system was read from the backup
  // copy of its boot sector (absent in records made by the page).
  boot_sector_backup?: boolean;
  // Made by the page: the whole disk as one source (every byte of it).
  whole_disk?: boolean;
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
  // The size the boot sector at its start declares, when one is recognised.
  fsSizeBytes?: number | null;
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
  // The volume's first sector is gone: found by the backup copy of its boot
  // sector, offset being the volume's own start.
  fromBackup?: boolean;
}

// A disk image this program attached: its loop device and the image file.
export interface AttachedImage {
  devicePath: string;
  imagePath: string;
}

// The health record of disk_details.
export type SmartHealth =
  | { kind: "unavailable"; reason: string; detail?: string | null }
  | {
      kind: "nvme";
      critical_warning: number;
      temperature_c: number | null;
      percentage_used: number;
      available_spare_pct: number;
      spare_threshold_pct: number;
      power_on_hours: number;
      power_cycles: number;
      data_read_bytes: number;
      data_written_bytes: number;
      unsafe_shutdowns: number;
      media_errors: number;
    }
  | {
      kind: "ata";
      checksum_ok: boolean;
      temperature_c: number | null;
      power_on_hours: number | null;
      power_cycles: number | null;
      reallocated_sectors: number | null;
      pending_sectors: number | null;
      offline_uncorrectable: number | null;
      attributes: { id: number; value: number; worst: number; raw: number | string }[];
    };

export interface DiskDetails {
  smart: SmartHealth;
  smart_warnings: string[];
}

// ---- scanning -------------------------------------------------------------------

export type FileSource = "NtfsMft" | "NtfsIndex" | "FatDirectory" | "ExfatDirectory" | "Carved" | "CarvedFragmented";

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
  // A deleted FAT short name whose first letter the deletion erased (shown
  // as "_"); sent only when true.
  first_letter_unknown?: boolean;
  // Set by the page: the deep scan's signature search found this file as
  // it is (the same first byte, the same length), and sent no entry of its own.
  found_by_signature?: boolean;
}

// A listed file the deep scan found by its signature (FoundBySignature);
// "carved": the first byte of the carved entry sent before that is this
// same file (it is no entry of its own).
export interface ListedFileRef {
  source: FileSource | string;
  record_number: number;
  size: number;
  carved?: number;
}

// The payload of "scan-event".
export type ScanEvent =
  | { type: "Started"; data: { phase: string; total_bytes: number; boot_sector_backup?: boolean } }
  | { type: "Progress"; data: { bytes_scanned: number; entries_found: number; mb_per_sec: number | null; unreadable_bytes?: number } }
  | { type: "EntryBatch"; data: ScanEntry[] }
  | { type: "FoundBySignature"; data: ListedFileRef[] }
  | { type: "Finished"; data: { entries_found: number; elapsed_ms?: number; unreadable_records?: number; unreadable_bytes?: number } }
  | { type: "Error"; data: string };

// ---- recovery and streams ---------------------------------------------------------

// One file of recover_files.
export interface RecoverRequest {
  source: ScanEntry["source"];
  record_number: number;
  name: string;
  path: string;
  size: number;
  // The time the scan recorded (Unix seconds); the recovered file gets it.
  modified: number | null;
  // The scan could not read the name's first letter; sent only when so.
  first_letter_unknown?: true;
}

// One named data stream of an NTFS file (list_streams).
export interface StreamInfo {
  name: string;
  size: number;
  resident: boolean;
  compressed: boolean;
  sparse: boolean;
}

// ---- forensic acquisition -----------------------------------------------------------

export interface CaseFields {
  caseNumber: string;
  examiner: string;
  legalAuthority: string;
  notes: string;
}

export interface UnreadableRange {
  offset: number;
  length: number;
  error: string;
}

// The answer of forensic_acquire (the fields the page reads).
export interface ImageManifest {
  tool?: string;
  toolVersion?: string;
  sourceLen?: number;
  imagePath: string;
  imageLen: number;
  sha256: string;
  verified: boolean;
  unreadable: UnreadableRange[];
}

// The answer of forensic_verify_log; "unfinished" names the log's last
// acquisition when it started and nothing records its end.
export type LogVerdict =
  | { status: "valid"; entries: number; last_hash: string; unfinished?: UnfinishedAcquisition }
  | { status: string; seq?: number; reason?: string; entries?: number; unfinished?: UnfinishedAcquisition };

export interface UnfinishedAcquisition {
  seq: number; // the log entry that started it
  image: string;
}

// The payload of "forensic-progress": bytes written of the source's, the
// pass the copy is in and the bytes it has yet to read again; "rehash"
// while an image is hashed again (done and total then count the image's
// bytes read).
export interface ForensicProgress {
  done: number;
  total: number;
  pass?: string;
  retryBytes?: number;
}

// The answer of forensic_rehash_image.
export interface RehashOutcome {
  imagePath: string;
  length: number;
  sha256: string;
  manifestSha256: string;
  manifestMatch: boolean;
  logSha256: string | null; // none when the log records no finished acquisition of the image
  logMatch: boolean | null;
  entry: number; // the "image.rehash" entry
}

// ---- assisted analysis ----------------------------------------------------------------

export type LlmProviderName = "deepseek" | "glm";

export interface ProviderSettings {
  baseUrl: string;
  model: string;
  inputPriceUsdPerMtok: number;
  outputPriceUsdPerMtok: number;
}

export interface LlmSettings {
  active: LlmProviderName | null;
  textExtracts: boolean;
  spendLimitUsd: number;
  deepseek: ProviderSettings;
  glm: ProviderSettings;
}

// The answer of llm_settings_get.
export interface LlmSettingsInfo {
  settings: LlmSettings;
  deepseekHasKey: boolean;
  glmHasKey: boolean;
}

export interface AnalyzeItem {
  id: string;
  name: string;
  kind: string;
  size: number;
  extract?: string; // sent only with includeText, after consent
}

export interface AcceptedHypothesis {
  claim: string;
  confidence: string;
  evidence_refs: string[];
}

export interface RejectedHypothesis {
  claim: string;
  reason: string;
}

// The answer of llm_analyze.
export interface AnalyzeResult {
  provider: string;
  model: string;
  promptVersion: string;
  payloadSha256: string;
  fromCache: boolean;
  promptTokens: number;
  completionTokens: number;
  costMicroUsd: number;
  redactions: number;
  validated: { accepted: AcceptedHypothesis[]; rejected: RejectedHypothesis[] };
}
