// Every command the page calls, with its arguments and its answer as the
// shell sends them.  `invoke` (./index.ts) takes its types from here, so a
// misspelt name or a missing argument fails the type check.  Where the page
// checks an answer's shape itself before use, the answer is typed as the
// shell sends it and the check stays.
import type { DiskInfo, LostVolumeCandidate, LostVolumeRef, PartitionInfo } from "../frame/types";
import type { AnalyzeItem, AnalyzeResult } from "../screens/analysis/analysisModel";
import type { DiskDetails } from "../screens/diskinfo/smart";
import type { CaseFields, ImageManifest, LogVerdict, RehashOutcome } from "../screens/forensic/forensicModel";
import type { RecoverRequest } from "../screens/recovery/recovery";
import type { StreamInfo } from "../screens/review/StreamsDialog";
import type { LlmProviderName, LlmSettings, LlmSettingsInfo } from "../screens/settings/llmSettings";

type NoArgs = Record<string, never>;

// A disk image this program attached: its loop device and the image file.
export interface AttachedImage {
  devicePath: string;
  imagePath: string;
}

interface Command<A, R> {
  args: A;
  answer: R;
}

export interface Commands {
  // disks and volumes
  list_disks: Command<NoArgs, DiskInfo[]>;
  disk_details: Command<{ devicePath: string }, DiskDetails>;
  is_same_volume: Command<{ volumePath: string; destDir: string }, boolean>;
  requires_elevation: Command<NoArgs, boolean>;
  list_partitions: Command<{ devicePath: string }, PartitionInfo[]>;
  find_lost_volumes: Command<{ devicePath: string }, LostVolumeCandidate[]>;
  // disk images attached read-only as loop devices
  attach_disk_image: Command<{ imagePath: string }, AttachedImage>;
  detach_disk_image: Command<{ devicePath: string }, null>;
  list_attached_images: Command<NoArgs, AttachedImage[]>;
  // scanning
  scan_disk: Command<{ volumePath: string; deepScan: boolean }, null>;
  scan_lost_volume: Command<{ volume: LostVolumeRef; deepScan: boolean }, null>;
  cancel_scan: Command<NoArgs, null>;
  set_scan_speed_limit: Command<{ mbPerSec: number }, null>;
  // recovery and preview
  recover_files: Command<
    { volumePath: string; destDir: string; files: RecoverRequest[]; confirmSameVolume: boolean; lostVolume: LostVolumeRef | null },
    number // the files written
  >;
  cancel_recovery: Command<NoArgs, null>;
  list_streams: Command<{ volumePath: string; recordNumber: number; lostVolume: LostVolumeRef | null }, StreamInfo[]>;
  recover_alternate_stream: Command<
    {
      volumePath: string;
      recordNumber: number;
      fileName: string;
      streamName: string;
      destDir: string;
      lostVolume: LostVolumeRef | null;
      confirmSameVolume: boolean;
    },
    number // the bytes written
  >;
  get_file_preview: Command<
    { volumePath: string; recordNumber: number; size: number; name: string; source: string; lostVolume: LostVolumeRef | null },
    string | null // a data: address, or null when there is no preview
  >;
  get_file_type_icon: Command<{ extension: string }, string | null>;
  // forensic acquisition
  forensic_acquire: Command<
    { request: { volumePath: string; lostVolume: LostVolumeRef | null; destDir: string; case: CaseFields } },
    ImageManifest
  >;
  cancel_acquisition: Command<NoArgs, null>;
  forensic_verify_log: Command<{ logPath: string }, LogVerdict>;
  forensic_report: Command<{ manifestPath: string }, string>; // the report's path
  forensic_rehash_image: Command<{ manifestPath: string }, RehashOutcome>;
  // assisted analysis
  llm_settings_get: Command<NoArgs, LlmSettingsInfo>;
  llm_settings_save: Command<{ settings: LlmSettings }, null>;
  llm_record_consent: Command<{ caseDir: string; provider: LlmProviderName; model: string }, null>;
  llm_key_save: Command<{ provider: LlmProviderName; key: string }, null>;
  llm_key_clear: Command<{ provider: LlmProviderName }, null>;
  llm_test_connection: Command<{ provider: LlmProviderName }, string>;
  llm_analyze: Command<
    { request: { caseDir: string; provider: LlmProviderName; items: AnalyzeItem[]; includeText: boolean } },
    AnalyzeResult
  >;
  // the shell's own facilities
  "plugin:event|emit": Command<{ event: string; payload: unknown }, null>;
  "plugin:dialog|open": Command<
    { options: { directory: boolean; multiple: false; title?: string; defaultPath?: string } },
    string | null // the chosen folder (or file, directory false), or null when cancelled
  >;
  "plugin:opener|open_url": Command<{ url: string; with: null }, null>;
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];
