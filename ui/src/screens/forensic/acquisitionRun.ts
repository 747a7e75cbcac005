// What the forensic form knows about its acquisition, as one record changed
// by one step at a time: the run with its progress, the image it made (or
// the case folder of a stopped run), the log check, the report, the image
// hashed again and the last failure.  useAcquisition (./useAcquisition.ts) feeds it the answers of the
// commands; the views only read it.
import type { ForensicProgress, ImageManifest, LogVerdict, RehashOutcome } from "../../bridge";

export interface AcquisitionRun {
  running: boolean;
  stopping: boolean; // a stop was asked for and the run has not ended yet
  progress: ForensicProgress | null; // the last "forensic-progress" payload of this run
  startedAt: number; // page clock (ms) when the run started
  manifest: ImageManifest | null; // the image of the last finished run
  stoppedIn: string | null; // the case folder of a run stopped on request
  logVerdict: LogVerdict | null; // the last check of the case log
  reporting: boolean;
  reportPath: string | null; // the report written for the image shown
  rehashing: ForensicProgress | null; // a re-hash of the image shown under way: its bytes read
  rehash: RehashOutcome | null; // what the last re-hash of the image shown found
  error: string | null; // the text of the last failure, as shown
}

export const NO_RUN: AcquisitionRun = {
  running: false,
  stopping: false,
  progress: null,
  startedAt: 0,
  manifest: null,
  stoppedIn: null,
  logVerdict: null,
  reporting: false,
  reportPath: null,
  rehashing: null,
  rehash: null,
  error: null,
};

export type RunStep =
  | { type: "started"; at: number }
  | { type: "progressed"; progress: ForensicProgress }
  | { type: "acquired"; manifest: ImageManifest }
  | { type: "stopped"; caseDir: string }
  | { type: "failed"; text: string }
  | { type: "ended" }
  | { type: "stopAsked" }
  | { type: "stopRefused"; text: string }
  | { type: "logChecked"; verdict: LogVerdict | null }
  | { type: "reportStarted" }
  | { type: "reportWritten"; path: string }
  | { type: "reportEnded"; failure: string | null }
  | { type: "rehashStarted" }
  | { type: "rehashEnded"; outcome: RehashOutcome | null; verdict: LogVerdict | null; failure: string | null };

export function stepRun(s: AcquisitionRun, step: RunStep): AcquisitionRun {
  switch (step.type) {
    case "started":
      // A new run leaves nothing of the previous one on the screen.
      return { ...NO_RUN, running: true, progress: { done: 0, total: 0 }, startedAt: step.at };
    case "progressed":
      // A re-hash's events move only its own line, and only while it runs:
      // a late one must not bring the line back.
      if (step.progress.pass === "rehash") return s.rehashing ? { ...s, rehashing: step.progress } : s;
      return s.running ? { ...s, progress: step.progress } : s;
    case "acquired":
      return { ...s, manifest: step.manifest };
    case "stopped":
      return { ...s, stoppedIn: step.caseDir };
    case "failed":
      return { ...s, error: step.text };
    case "ended":
      return { ...s, running: false, stopping: false };
    case "stopAsked":
      return s.running ? { ...s, stopping: true } : s;
    case "stopRefused":
      return { ...s, stopping: false, error: step.text };
    case "logChecked":
      return { ...s, logVerdict: step.verdict };
    case "reportStarted":
      return { ...s, reporting: true };
    case "reportWritten":
      return { ...s, reportPath: step.path };
    case "reportEnded":
      return { ...s, reporting: false, error: step.failure };
    case "rehashStarted":
      return s.manifest && !s.rehashing
        ? { ...s, rehashing: { done: 0, total: s.manifest.imageLen, pass: "rehash" }, rehash: null, error: null }
        : s;
    case "rehashEnded":
      // The outcome and the log check after it arrive together; a new run
      // started meanwhile has dropped the re-hash, and its answer with it.
      return s.rehashing
        ? { ...s, rehashing: null, rehash: step.outcome, logVerdict: step.verdict, error: step.failure }
        : s;
  }
}

// Which part the form shows under its inputs (the one brought into view).
export function shownPart(s: AcquisitionRun): "progress" | "result" | "stopped" | "error" | null {
  if (s.running) return "progress";
  if (s.manifest) return "result";
  if (s.stoppedIn) return "stopped";
  return s.error ? "error" : null;
}
