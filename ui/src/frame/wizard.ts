// The wizard's state and its rules: navigation between the steps, starting
// a scan, and taking its outcome.  Pure functions, so AppRoot is a thin shell
// around them.
//
// Two scans never overlap: their events carry no job tag, so a second scan's
// batches would mix with the first's and a recovery would read the wrong
// volume.  While a scan runs, every start is refused here and every button
// that would start one is disabled (see ScanActivity).
import type { DiskInfo, LostVolumeCandidate, LostVolumeRef, ScanEntry } from "../bridge";
import type { ScanFacts } from "./screenProps";

export type Step = "select" | "scan" | "review";
export type Tool = "lost" | "forensic" | null;

export const STEPS: readonly Step[] = ["select", "scan", "review"];

export interface WizardState {
  step: Step;
  reachedStep: Step;
  disk: DiskInfo | null;
  lostVolume: LostVolumeRef | null;
  tool: Tool;
  scanKey: number;
  scanning: boolean;
  deepScan: boolean;
  entries: ScanEntry[];
  // Bytes of the source the scan could not read (0: none).
  unreadableBytes: number;
  stopped: boolean; // the scan that gave entries was stopped before its end
  selection: ReadonlySet<string>;
  // The finished scan read its volume through the backup boot sector.
  bootSectorBackup: boolean;
}

export const INITIAL_WIZARD: WizardState = {
  step: "select",
  reachedStep: "select",
  disk: null,
  lostVolume: null,
  tool: null,
  scanKey: 0,
  scanning: false,
  deepScan: false,
  entries: [],
  unreadableBytes: 0,
  stopped: false,
  selection: new Set(),
  bootSectorBackup: false,
};

const order = (s: Step) => STEPS.indexOf(s);

// Whether a step can be clicked in the sidebar.
export function stepReachable(state: WizardState, step: Step): boolean {
  return order(step) <= order(state.reachedStep);
}

export function navigate(state: WizardState, step: Step, force = false): WizardState {
  // The source selection would offer a new scan: not while one runs.
  if (step === "select" && state.scanning) return state;
  const target: Step = step === "scan" && state.entries.length > 0 && !force ? "review" : step;
  return {
    ...state,
    tool: null,
    step: target,
    reachedStep: order(target) > order(state.reachedStep) ? target : state.reachedStep,
  };
}

export function openTool(state: WizardState, tool: Exclude<Tool, null>): WizardState {
  return { ...state, tool };
}

function begin(state: WizardState, disk: DiskInfo, lost: LostVolumeRef | null, deep: boolean): WizardState {
  if (state.scanning) return state;
  return navigate(
    {
      ...state,
      disk,
      lostVolume: lost,
      deepScan: deep,
      entries: [],
      unreadableBytes: 0,
      stopped: false,
      selection: new Set(),
      bootSectorBackup: false,
      scanKey: state.scanKey + 1,
      scanning: true,
    },
    "scan",
    true,
  );
}

// A scan of a volume chosen in the source selection (the disk reduced to it).
export function startScan(state: WizardState, disk: DiskInfo, deep: boolean): WizardState {
  return begin(state, disk, null, deep);
}

// The record of a disk that stands for a lost volume found at devicePath.
export function lostVolumeDisk(devicePath: string, c: LostVolumeCandidate): DiskInfo {
  const fs =
    c.kind === "Fat12" || c.kind === "Fat16"
      ? "Fat16"
      : c.kind === "Fat32"
        ? "Fat32"
        : c.kind === "ExFat"
          ? "ExFat"
          : c.kind === "Unknown"
            ? "Unknown"
            : "Ntfs";
  return {
    device_path: devicePath,
    index: -1,
    model: "",
    size_bytes: c.sizeBytes,
    media_type: "Unknown",
    is_system_disk: false,
    serial: null,
    firmware: null,
    bus: "Unknown",
    logical_sector_size: null,
    physical_sector_size: null,
    volumes: [
      {
        volume_path: devicePath,
        drive_letter: null,
        label: "",
        filesystem: fs,
        size_bytes: c.sizeBytes,
        free_bytes: 0,
        is_in_use: false,
        trim_enabled: null,
        disk_index: null,
        serial_number: null,
        cluster_size: null,
        boot_sector_backup: c.fromBackup === true,
      },
    ],
  };
}

// A scan of a lost volume (always a quick scan).
export function startLostScan(
  state: WizardState,
  c: LostVolumeCandidate,
  devicePath: string,
  deep = false,
): WizardState {
  return begin(state, lostVolumeDisk(devicePath, c), { devicePath, offset: c.offset, size: c.sizeBytes }, deep);
}

// The scan ended (finished, failed, or its command was refused).
export function scanEnded(state: WizardState, scanKey: number): WizardState {
  if (scanKey !== state.scanKey) return state; // a replaced screen's late word
  return { ...state, scanning: false };
}

// The finished list is handed over: the review follows.
export function scanFinished(
  state: WizardState,
  scanKey: number,
  entries: ScanEntry[],
  unreadableBytes = 0,
  stopped = false,
  facts: ScanFacts = { bootSectorBackup: false },
): WizardState {
  if (scanKey !== state.scanKey) return state;
  return navigate(
    { ...state, scanning: false, entries, unreadableBytes, stopped, bootSectorBackup: facts.bootSectorBackup },
    "review",
  );
}
