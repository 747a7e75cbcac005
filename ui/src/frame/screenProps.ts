// What the frame hands each screen and dialog it mounts.  The screens of
// other folders implement these props; ./slots.tsx says which component
// fills each place.
import type { EntryKey } from "./entries";
import type { FileKind } from "./fileKind";
import type { DiskInfo, LostVolumeCandidate, LostVolumeRef, ScanEntry } from "../bridge";

export interface ReviewFilters {
  query: string; // as typed
  kind: "all" | FileKind;
  minSizeMb: string;
  maxSizeMb: string;
  fromDate: string; // yyyy-mm-dd
  toDate: string;
}

// The review list's order: a column and a direction, or null for the scan's
// own order.  Kept by the frame, so it stays while the list changes.
export type ReviewSortKey = "name" | "folder" | "size" | "modified" | "score";
export type ReviewSortDir = "asc" | "desc";
export interface ReviewSort {
  key: ReviewSortKey;
  dir: ReviewSortDir;
}

export const EMPTY_FILTERS: ReviewFilters = {
  query: "",
  kind: "all",
  minSizeMb: "",
  maxSizeMb: "",
  fromDate: "",
  toDate: "",
};

export interface ReviewScreenProps {
  entries: ScanEntry[]; // arrival order, never sorted
  stopped: boolean; // the scan was stopped before its end: the list may lack files
  selection: ReadonlySet<EntryKey>;
  onSelectionChange: (next: ReadonlySet<EntryKey>) => void;
  filters: ReviewFilters;
  debouncedQuery: string; // the query as the list follows it (deferred behind the typing)
  onFiltersChange: (patch: Partial<ReviewFilters>) => void;
  sort: ReviewSort | null; // null: the scan's order
  onSortChange: (sort: ReviewSort | null) => void;
  volumePath: string; // scanVolumePath of the scanned disk
  // The scanned volume's cluster size when known (a file's clusters are
  // shown in its details).
  clusterSize: number | null;
  lostVolume: LostVolumeRef | null;
  unreadableBytes: number; // of the source, which the scan could not read
  bootSectorBackup: boolean; // the scan read the volume through its backup boot sector
  analysisAvailable: boolean | null; // null: not yet known
  onOpenAnalysis: (filtered: ScanEntry[]) => void;
  // Back to the source selection for a deep scan (refused while a scan runs:
  // read useScanActivity().scanning to disable the button).
  onRunDeepScan: () => void;
}

// What a finished scan said of its volume beside its entries.
export interface ScanFacts {
  bootSectorBackup: boolean; // read through the backup copy of its boot sector
}

export interface ScanScreenProps {
  disk: DiskInfo;
  lostVolume: LostVolumeRef | null;
  deepScan: boolean;
  // The entries, the bytes the scan could not read, whether it ended on the
  // user's Stop, and what it said of the volume.
  onFinished: (entries: ScanEntry[], unreadableBytes: number, stopped: boolean, facts: ScanFacts) => void;
  onTerminal: () => void;
}

export interface LostVolumesToolProps {
  // Starts a scan of a found volume (or a listed partition), a deep one when
  // deep is set; refused while a scan runs: read useScanActivity().scanning
  // to disable the buttons.
  onScan: (candidate: LostVolumeCandidate, devicePath: string, deep?: boolean) => void;
}

export interface DialogSlotProps {
  onClose: () => void;
}

export interface AnalysisDialogProps extends DialogSlotProps {
  entries: ScanEntry[]; // the review's filtered entries
  selection: ReadonlySet<EntryKey>;
  // The scanned volume, where text extracts are read from.
  volumePath: string;
  lostVolume: LostVolumeRef | null;
}

export interface UpdateInfo {
  version: string;
  downloadUrl: string;
  notes?: Record<string, string>;
  publishedAt?: string;
  sha256?: string;
}

export interface UpdateDialogProps {
  info: UpdateInfo;
  onDismiss: () => void;
}

export interface SelectScreenProps {
  // Starts a scan of the disk reduced to its one chosen volume; refused
  // while a scan runs (the buttons read useScanActivity().scanning).
  onContinue: (disk: DiskInfo, deep: boolean) => void;
}
