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
  reportError: string | null; // why the last report, its log check or its opening failed
  rehashing: ForensicProgress | null; // a re-hash of the image shown under way: its bytes read
  rehash: RehashOutcome | null; // what the last re-hash of the image shown found
  rehashError: string | null; // why the last re-hash failed
  error: string | null; // why the last run failed, as shown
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
  reportError: null,
  rehashing: null,
  rehash: null,
  rehashError: null,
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
  | { type: "openFailed"; text: string }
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
      // The path of an earlier report stays only until this one is asked
      // for: a failed report must not leave "Report written" on the screen.
      return { ...s, reporting: true, reportPath: null, reportError: null };
    case "reportWritten":
      return { ...s, reportPath: step.path };
    case "reportEnded":
      return { ...s, reporting: false, reportError: step.failure };
    case "openFailed":
      return { ...s, reportError: step.text };
    case "rehashStarted":
      return s.manifest && !s.rehashing
        ? { ...s, rehashing: { done: 0, total: s.manifest.imageLen, pass: "rehash" }, rehash: null, rehashError: null }
        : s;
    case "rehashEnded":
      // The outcome and the log check after it arrive together; a run
      // started meanwhile has dropped the re-hash, and its answer with it.
      return s.rehashing
        ? { ...s, rehashing: null, rehash: step.outcome, logVerdict: step.verdict, rehashError: step.failure }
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
