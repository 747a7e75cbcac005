// Text lookup of the review step's keyed texts (English).
const EN: Record<string, string> = {
  resultCandidates: "recoverable file candidates",
  resultIndex: "index only",
  resultCarved: "signature scan",
  resultUnverified: "File contents not verified",
  llmAnalysisOpen: "Assisted analysis",
  llmAnalysisNeedsEngine: "Turn on an assisted-analysis engine in Settings to use this.",
  indexOnlyNotice:
    "Some entries only have a name left in the directory index. Extraction is attempted anyway; if the contents were overwritten, that file is reported as not recoverable. A deep scan searches the disk for contents.",
  indexOnlyAction: "Run a deep scan",
  previewFile: "Open preview",
  streamsButton: "Alternate streams",
  streamsTitle: "Alternate data streams",
  streamsNone: "This file has no alternate data streams.",
  streamSave: "Save stream",
  streamPickFolder: "Choose a folder for the stream",
  streamSaving: "Saving…",
  streamSaved: "Saved",
  streamClose: "Close",
  metadataOnly: "Name only",
  metadataOnlyTooltip:
    "The old filename remains in the directory index, but its file data is no longer safely addressable. This result cannot be selected for recovery.",
  folderRecoveryHint:
    "Select this folder to recover its recoverable contents and restore the original folder structure.",
  confidenceHigh: "High",
  confidencePartial: "Partial",
  confidenceLost: "Likely lost",
  provisional: "provisional",
  sourceMft: "MFT",
  sourceIndex: "Directory index",
  sourceFat: "FAT directory",
  sourceExfat: "exFAT directory",
  sourceCarved: "Signature scan",
};

export function useI18n(): { t: (key: string) => string } {
  return { t: (key) => EN[key] ?? "" };
}
