// Every command the page calls, with its arguments and its answer as the
// shell sends them: one row per name.  `invoke` (./index.ts) takes its types
// from here, so a misspelt name or a missing argument fails the type check,
// and COMMAND_NAMES lets a test hold the table against the shell's own.
// Where the page checks an answer's shape itself before use, the answer is
// typed as the shell sends it and the check stays.
import type {
  AnalyzeItem,
  AnalyzeResult,
  AttachedImage,
  CaseFields,
  DiskDetails,
  DiskInfo,
  ImageManifest,
  LlmProviderName,
  LlmSettings,
  LlmSettingsInfo,
  LogVerdict,
  LostVolumeCandidate,
  LostVolumeRef,
  PartitionInfo,
  RecoverRequest,
  RehashOutcome,
  StreamInfo,
} from "./records";

type NoArgs = Record<string, never>;

interface Command<A, R> {
  args: A;
  answer: R;
}

// A row of the table: its value only carries the types.
const command = <A, R>() => ({}) as Command<A, R>;

const commandTable = {
  // disks and volumes
  list_disks: command<NoArgs, DiskInfo[]>(),
  disk_details: command<{ devicePath: string }, DiskDetails>(),
  is_same_volume: command<{ volumePath: string; destDir: string }, boolean>(),
  requires_elevation: command<NoArgs, boolean>(),
  list_partitions: command<{ devicePath: string }, PartitionInfo[]>(),
  find_lost_volumes: command<{ devicePath: string }, LostVolumeCandidate[]>(),
  // disk images attached read-only as loop devices
  attach_disk_image: command<{ imagePath: string }, AttachedImage>(),
  detach_disk_image: command<{ devicePath: string }, null>(),
  list_attached_images: command<NoArgs, AttachedImage[]>(),
  // scanning
  scan_disk: command<{ volumePath: string; deepScan: boolean }, null>(),
  scan_lost_volume: command<{ volume: LostVolumeRef; deepScan: boolean }, null>(),
  cancel_scan: command<NoArgs, null>(),
  set_scan_speed_limit: command<{ mbPerSec: number }, null>(),
  // recovery and preview
  recover_files: command<
    { volumePath: string; destDir: string; files: RecoverRequest[]; confirmSameVolume: boolean; lostVolume: LostVolumeRef | null },
    number // the files written
  >(),
  cancel_recovery: command<NoArgs, null>(),
  list_streams: command<{ volumePath: string; recordNumber: number; lostVolume: LostVolumeRef | null }, StreamInfo[]>(),
  recover_alternate_stream: command<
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
  >(),
  get_file_preview: command<
    {
      volumePath: string;
      recordNumber: number;
      size: number;
      name: string;
      source: string;
      lostVolume: LostVolumeRef | null;
      // The box the preview is shown in (device pixels): a larger photo
      // comes scaled to fit it.
      maxWidth?: number;
      maxHeight?: number;
    },
    string | null // a data: address, or null when there is no preview
  >(),
  get_file_type_icon: command<{ extension: string }, string | null>(),
  // forensic acquisition
  forensic_acquire: command<
    { request: { volumePath: string; lostVolume: LostVolumeRef | null; destDir: string; case: CaseFields } },
    ImageManifest
  >(),
  cancel_acquisition: command<NoArgs, null>(),
  forensic_verify_log: command<{ logPath: string }, LogVerdict>(),
  forensic_report: command<{ manifestPath: string }, string>(), // the report's path
  forensic_rehash_image: command<{ manifestPath: string }, RehashOutcome>(),
  // assisted analysis
  llm_settings_get: command<NoArgs, LlmSettingsInfo>(),
  llm_settings_save: command<{ settings: LlmSettings }, null>(),
  llm_record_consent: command<{ caseDir: string; provider: LlmProviderName; model: string }, null>(),
  llm_key_save: command<{ provider: LlmProviderName; key: string }, null>(),
  llm_key_clear: command<{ provider: LlmProviderName }, null>(),
  llm_test_connection: command<{ provider: LlmProviderName }, string>(),
  llm_analyze: command<
    { request: { caseDir: string; provider: LlmProviderName; items: AnalyzeItem[]; includeText: boolean } },
    AnalyzeResult
  >(),
  // the shell's own facilities
  "plugin:event|listen": command<{ event: string; target: { kind: "Any" }; handler: number }, number>(), // the event id
  "plugin:event|unlisten": command<{ event: string; eventId: unknown }, null>(),
  "plugin:event|emit": command<{ event: string; payload: unknown }, null>(),
  "plugin:dialog|open": command<
    { options: { directory: boolean; multiple: false; title?: string; defaultPath?: string } },
    string | null // the chosen folder (or file, directory false), or null when cancelled
  >(),
  "plugin:opener|open_url": command<{ url: string; with: null }, null>(),
  // a folder in the file manager, or a file (never a program) with its default application
  "plugin:opener|open_path": command<{ path: string; with: null }, null>(),
};

export type Commands = typeof commandTable;
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];

// Every name of the table: the commands of the shell's dispatcher and its own facilities.
export const COMMAND_NAMES = Object.keys(commandTable) as readonly CommandName[];
